/*
 * Derives object ids from paths and keeps one catalogue object in memory: its row in vfs_files,
 * its rows in vfs_property and the stat of its file. The newBy functions build a record: they set
 * path and id, read or insert the row, apply creation properties and end in commitChanges. Two bit
 * masks carry the state in between: present_ marks columns that hold a value rather than NULL,
 * modified_ those the next commit has to look at. Scans add state per thread: KTVFSFSDBScanRows
 * gathers child counts until its flush, and t_insertFirst decides whether a new record tries its
 * insert before a read.
 */
#include "catalogue/ktvfs_fsdbmeta.h"

#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "catalogue/ktvfs_fsdb.h"
#include "catalogue/ktvfs_fsdb_int.h"
#include "catalogue/ktvfs_fsdbvfolders.h"
#include "core/ktdht.h"
#include "core/ktiter.h"
#include "core/ktjson.h"
#include "core/ktmap.h"
#include "core/ktqburi.h"
#include "core/ktrpcserver.h"
#include "core/ktstr.h"
#include "runtime/zrcodec.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrstring.h"
#include "runtime/zrwin32.h"
#include "vfs/xcode/ktxcodepolicy.h"

namespace {

const char* const kTag = "FSDBMD";

using KTVFSFSDBInt::str;
// Stands beside KTVFSFSDBInt::str so that keepOrTake in loadRowFrom can read a std::string field
// such as lref_ with the same call as a KTVFSText one.
const char* str(const std::string& text) {
    return text.c_str();
}
// A text column's value from a row: none for NULL. borrow: the row outlives the field.
void assign(KTVFSText* field, const char* value, bool isNull, bool borrow) {
    // The flag decides, not the pointer: loadRowFrom hands over "" for a NULL column, which must
    // not be mistaken for a stored empty text.
    const char* text = isNull ? nullptr : value;
    if (borrow) {
        field->borrow(text);
    } else {
        field->set(text);
    }
}
// A std::string can neither borrow nor be null, so the text is copied and NULL arrives as "". The
// value must not be a null pointer; textOf in loadRowFrom sees to that.
void assign(std::string* field, const char* value, bool, bool) {
    *field = value;
}
// Media work a commit asks for is the user's: it gets the user priority, takes precedence over
// queued work of the file and replaces a running task.
const uint32_t kTaskFlags = KTVFSBGXCODE_USER | KTVFSBGXCODE_REPRIORITY | KTVFSBGXCODE_RESTART;

// Copies at most outSize - 1 bytes and ends them with a zero byte: "abcdef" into 4 bytes gives
// "abc". outSize must be at least 1, as 0 - 1 would wrap round to the largest size_t. The cut
// counts bytes, not characters.
void copyCut(char* out, size_t outSize, const char* text) {
    size_t n = strnlen(text, outSize - 1);
    memcpy(out, text, n);
    out[n] = '\0';
}

// Whether getParentID derives the parent's id from this path: it has a folder part before its
// last name (one trailing "/" left out).
bool pathHasFolder(std::string_view path) {
    // Worked cases: "a/b/" ends at 3 and finds the slash at 1, so it has a folder; "a" has no
    // slash; "/a" has its slash at 0, which leaves no name before it.
    size_t end = path.size();
    if (end > 1 && path[end - 1] == '/') --end;
    // An empty path is sorted out first, since end - 1 would wrap round for it.
    size_t slash = end ? path.rfind('/', end - 1) : std::string::npos;
    return slash != std::string::npos && slash > 0;
}

// Whether the id of the path's folder part is the id of every component but the last, as the
// path's own id is made: true unless the last name is empty or "." (then the two differ).
bool folderIdOnTheWay(std::string_view path) {
    if (!pathHasFolder(path)) return false;
    size_t end = path.size();
    if (path[end - 1] == '/') --end;
    size_t slash = path.rfind('/', end - 1);
    // Two paths that must answer false: "a//" leaves a last name of length 0, and "a/b/." ends in
    // a name that idFromPath passes over. For the latter, idFromPath would hand out the id of "a"
    // as the folder, while getParentID cuts at the last slash and takes the id of "a/b".
    size_t length = end - slash - 1;
    return length > 0 && !(length == 1 && path[slash + 1] == '.');
}

// The path's id, and with folderOut the id of the components before the last one on the way.
int idFromPath(const char* path, const char* startId, unsigned flags, char* out, size_t outSize,
               char* scratch, size_t scratchSize, char* folderOut, size_t folderSize);

}  // namespace

// The form for callers that want no folder id. A null startId starts at the root "0"; the result
// is 0 with the id in out, ZR_EINVAL for a missing argument, or the error of the step that failed
// with out left as "".
int KTVFSFSDBMetadata__getIDFromPath(const char* path, const char* startId, unsigned flags,
                                     char* out, size_t outSize, char* scratch, size_t scratchSize) {
    return idFromPath(path, startId, flags, out, outSize, scratch, scratchSize, nullptr, 0);
}

namespace {

int idFromPath(const char* path, const char* startId, unsigned flags, char* out, size_t outSize,
               char* scratch, size_t scratchSize, char* folderOut, size_t folderSize) {
    if (!path || !out || outSize == 0 || !scratch) return ZR_EINVAL;
    zrlog__print(kTag, ZRLOG_VERBOSE3, "LOOKUP PATH('%s')", path);
    char current[KTVFSFSDB_ID_COLUMN_MAX + 1];
    // An empty path, "/" and "." have no component to hash, so their id is the start id itself,
    // "0" by default.
    copyCut(current, sizeof current, startId ? startId : "0");

    char component[KTVFSFSDB_COMPONENT_MAX + 1];
    const char* p = path;
    int index = 0;
    while (*p == '/') ++p;
    // Each round hashes a name made of the id so far and the next component, so an id depends on
    // the whole way to the object: "a/b" hashes "a" under "0" and then "b" under that result. A
    // renamed folder therefore changes the id of everything below it. Runs of slashes are passed
    // over, which gives "a//b" and "a/b/" the id of "a/b".
    while (*p) {
        const char* start = p;
        while (*p && *p != '/') ++p;
        size_t n = size_t(p - start);
        while (*p == '/') ++p;
        // A "." leaves the id as it stands, so "a/./b" equals "a/b". A ".." gets no such treatment
        // and is hashed as a name.
        if (n == 1 && start[0] == '.') continue;
        // Keeps the copy inside component; of a longer name only its first KTVFSFSDB_COMPONENT_MAX
        // bytes take part in the id.
        if (n > KTVFSFSDB_COMPONENT_MAX) n = KTVFSFSDB_COMPONENT_MAX;
        // Written before the component is hashed, so when the loop ends it holds the id of
        // everything before the last name. A path without components leaves it untouched, so a
        // caller asks for it only after folderIdOnTheWay said yes.
        if (folderOut) copyCut(folderOut, folderSize, current);
        memcpy(component, start, n);
        component[n] = '\0';
        // Lowers A to Z only, byte by byte and whatever the locale is: an id must come out the
        // same in every process, and the bytes of other UTF-8 letters stay as they are.
        if (flags & KTVFSFSDB_FLAG_LOWERCASE_IDS) {
            for (size_t i = 0; i < n; ++i) {
                if (component[i] >= 'A' && component[i] <= 'Z') component[i] += 'a' - 'A';
            }
        }
        int rc = KTDHT__formatFileCName(scratch, scratchSize, "0", current, component);
        if (rc < 0) {
            // Callers pass 512 bytes, which always hold the longest name; a smaller scratch is
            // a caller's mistake, answered rather than run with a partial id.
            zrlog__print(kTag, ZRLOG_ERROR, "Failed to serialize CNAME: %d", rc);
            out[0] = '\0';
            return ZR_ENOSPC;
        }
        zrlog__print(kTag, ZRLOG_VERBOSE5, "   -- Path[%2d] CN:  %s", index, scratch);
        char hashed[KTVFSFSDB_ID_SIZE];
        rc = KTDHT__hashCName(scratch, -1, hashed, sizeof hashed, 1);
        if (rc < 0) {
            zrlog__print(kTag, ZRLOG_ERROR, "Failed to serialize CNAME: %d", rc);
            out[0] = '\0';
            return rc;
        }
        // The hash becomes the parent for the next component.
        copyCut(current, sizeof current, hashed);
        zrlog__print(kTag, ZRLOG_VERBOSE5, "   -- Path[%2d] DHT: %s", index, current);
        ++index;
    }
    copyCut(out, outSize, current);
    return 0;
}

}  // namespace

// Hashes into a local first, so the caller's buffer stays unchanged when the hash fails. The "o."
// in front takes two bytes, by which the room offered to the hash is shortened.
int KTVFSFSDBMetadata__makeOriginID(const char* origin, char* buffer, size_t size) {
    if (!origin || !buffer || size == 0) return ZR_EINVAL;
    char id[KTVFSFSDB_ID_SIZE] = "o.";
    int rc = KTDHT__hashCName(origin, -1, id + 2, sizeof id - 2, 1);
    if (rc < 0) return rc;
    copyCut(buffer, size, id);
    return 0;
}

// Needs room for the id and a zero byte. The id is 16 generated bytes in base64: 128 bits at six a
// character make 22 characters without padding, and another length than the expected one is
// answered as an error.
int KTVFSFSDBMetadata__makeRandomID(char* buffer, size_t size) {
    if (!buffer || size < KTVFSFSDB_RANDOM_ID_LENGTH + 1) return ZR_ENOSPC;
    uint8_t bytes[16];
    if (zruuid__generate(nullptr, bytes) != 0) return ZR_EUNSPEC;
    // The URL alphabet uses "-" and "_" in place of "+" and "/", so the id holds no slash that
    // could be taken for a path separator.
    int n = zrbase64__encode(bytes, sizeof bytes, buffer, size, ZRBASE64_URL | ZRBASE64_NOPAD);
    return n == KTVFSFSDB_RANDOM_ID_LENGTH ? 0 : ZR_EUNSPEC;
}

int KTVFSFSDBMetadata__resourceKind(const char* id) {
    // Every prefix begins with 'X': the ids of plain objects are told apart by one byte.
    if (!id || id[0] != 'X') return 0;
    if (strncmp(id, KTVFSFSDB_PREFIX_TN, 6) == 0) return 1;
    if (strncmp(id, KTVFSFSDB_PREFIX_PV, 6) == 0) return 2;
    // newByIDFrom gives kind 4 the type video/mp4 and the other two image/jpeg; 0 means a plain
    // object with a row of its own.
    if (strncmp(id, KTVFSFSDB_PREFIX_ST, 6) == 0) return 4;
    return 0;
}

// ---- The object record ----

namespace {

const char* const kCommit = "KTVFSFSDBMetadata::commitChanges";

// Names the C type of the field behind a key. It chooses the conversion in getProperty and
// setProperty, and with it what a caller asking for a number must let value point to.
enum class Kind { I64, I32, Double, Text };

// The keys that fill columns, in the order in which iteratePropKeys lists them.
struct ColumnKey {
    const char* key;
    // The column's bit in present_ and modified_. It also picks the field in the switches below,
    // so two keys with one bit are two names for one field.
    uint32_t bit;
    Kind kind;
};
// "EXIF-DateTimeOriginal" and "origtime" share a bit: setting one sets the other, and both are
// listed when the column has a value.
const ColumnKey kColumnKeys[] = {
    {"EXIF-DateTimeOriginal", KTVFSFSDB_COL_ORIGTIME, Kind::I64},
    {"mdstamp", KTVFSFSDB_COL_MDSTAMP, Kind::I64},
    {"origtime", KTVFSFSDB_COL_ORIGTIME, Kind::I64},
    {"streamtype", KTVFSFSDB_COL_STREAMTYPE, Kind::I32},
    {"tnstamp", KTVFSFSDB_COL_TNSTAMP, Kind::I64},
    {"xcstamp", KTVFSFSDB_COL_XCSTAMP, Kind::I64},
    {"origin", KTVFSFSDB_COL_ORIGIN, Kind::Text},
    {"latitude", KTVFSFSDB_COL_LATITUDE, Kind::Double},
    {"longitude", KTVFSFSDB_COL_LONGITUDE, Kind::Double},
    {"description", KTVFSFSDB_COL_DESCRIPTION, Kind::Text},
    {"private", KTVFSFSDB_COL_PRIVATE, Kind::I32},
    {"favorite", KTVFSFSDB_COL_FAVORITE, Kind::I32},
    {"importance", KTVFSFSDB_COL_IMPORTANCE, Kind::I32},
    {"childcount", KTVFSFSDB_COL_CHILDCOUNT, Kind::I32},
    {"ownerid", KTVFSFSDB_COL_OWNERID, Kind::Text},  // answers getProperty, not listed
};
// Leaves out the last entry, "ownerid". A new key that should be listed goes before it and raises
// this number with it.
const size_t kListedColumnKeys = 14;

// The first byte settles most comparisons without a strcmp call. An empty key matches no entry,
// and a null key is not allowed.
const ColumnKey* findColumnKey(const char* key) {
    for (const ColumnKey& c : kColumnKeys) {
        if (c.key[0] == key[0] && strcmp(c.key, key) == 0) return &c;
    }
    return nullptr;
}

// Copies the text, because SQLite's pointer holds only until the statement steps on or is reset.
// NULL reads as "".
std::string text(sqlite3_stmt* row, int column) {
    const unsigned char* t = sqlite3_column_text(row, column);
    return t ? reinterpret_cast<const char*>(t) : "";
}

// Reads an unsigned decimal after white space; false when no digit stands there.
bool readNumber(const char* text, int64_t* out) {
    const char* p = text;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    // A sign is refused here although the parse behind it might take one: "-5" answers false and
    // leaves out unchanged, upon which setProperty marks the column as having no value.
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    *out = int64_t(zrstrtoull(p, nullptr, 10));
    return true;
}

}  // namespace

// No loader: the record loads its own row (ensureLoaded) rather than through the base.
KTVFSFSDBMetadata::KTVFSFSDBMetadata(KTVFSFSDB* db) : KTVFSMetadata(nullptr, nullptr), db_(db) {
    // -1 stands for an unknown creation time, as loadRowFrom also reads a NULL column.
    ctime_ = -1;
}

KTVFSFSDBMetadata::~KTVFSFSDBMetadata() = default;

// Only a request of exactly this class's size can use a kept block; a larger derived class goes
// straight to the global allocator, and so does a request that finds no block kept.
void* KTVFSFSDBMetadata::operator new(size_t size) {
    using Kept = KTVFSFSDBKeptBlocks<sizeof(KTVFSFSDBMetadata)>;
    if (size == sizeof(KTVFSFSDBMetadata)) {
        if (void* block = Kept::take()) return block;
    }
    return ::operator new(size);
}

// Mirrors operator new: the block is offered for reuse first and freed only when give refuses it.
// The size test must be the same in both, or a block of another size would get among the kept
// ones.
void KTVFSFSDBMetadata::operator delete(void* block, size_t size) noexcept {
    using Kept = KTVFSFSDBKeptBlocks<sizeof(KTVFSFSDBMetadata)>;
    if (size == sizeof(KTVFSFSDBMetadata) && Kept::give(block)) return;
    ::operator delete(block);
}

// Each interface is a base of its own, so the cast must pick the right one before the pointer
// passes through void. The plain object id and KTVFSFSDB_CID_METADATA are answered with the
// IKTMetadataFile base, and a caller has to cast back from that base.
int KTVFSFSDBMetadata::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTMETADATAFILE ||
        iid == KTVFSFSDB_CID_METADATA) {
        return KTObj__answer(static_cast<IKTMetadataFile*>(this), out);
    }
    if (iid == KTTYPE_IID_IKTRPCSERIALIZABLE)
        return KTObj__answer(static_cast<IKTRPCSerializable*>(this), out);
    if (iid == KTTYPE_IID_IKTVFSDBMETA) return KTObj__answer(static_cast<IKTVFSDBMeta*>(this), out);
    return ZR_ENOENT;
}

// Without the present bit the column is NULL, so setting "" on it counts as a change: NULL and an
// empty text are different values. The value must not be null; the setters turn null into ""
// before they call.
bool KTVFSFSDBMetadata::changeText(KTVFSText* field, const char* value, uint32_t bit) {
    if ((present_ & bit) && strcmp(str(*field), value) == 0) return false;
    field->set(value);
    present_ |= bit;
    modified_ |= bit;
    return true;
}

// hasPath_ and path_ change together here. Null and "" both mean no path and leave an empty text,
// so path_ can be logged without a test. A borrowed path has to live as long as the record, which
// holds for the texts of row_.
void KTVFSFSDBMetadata::setPath(const char* path, bool borrow) {
    hasPath_ = path && path[0];
    if (!hasPath_) {
        path_.borrow("");
    } else if (borrow) {
        path_.borrow(path);
    } else {
        path_.set(path);
    }
}

// May work out the parent's id on the way, since getParentID makes it at the first call and keeps
// it.
void KTVFSFSDBMetadata::postEvent(unsigned mask) {
    db_->postVFSEvent(mask, getParentID(), str(id_));
}

// A value set here and not yet committed wins over the stored one. The entry is still marked
// stored, because commitProperties picks UPDATE or INSERT by that mark.
void KTVFSFSDBMetadata::addStoredProperty(const char* key, const char* value) {
    if (!key) return;
    Property& entry = properties_[key];
    if (!entry.modified) entry.value = value ? value : "";
    entry.stored = true;
}

// Takes property rows the caller has read already, so that loadProperties runs no query for this
// object. The rows must be the complete set, and null means the object has none; either way the
// record counts as loaded.
void KTVFSFSDBMetadata::takeListedProperties(
    const std::vector<std::pair<std::string, std::string>>* rows) {
    if (propertiesLoaded_) return;
    if (rows) {
        for (const auto& [key, value] : *rows) addStoredProperty(key.c_str(), value.c_str());
    }
    propertiesLoaded_ = true;
    listedProperties_ = true;
    linkRefNoted_ = false;
}

// Keeps the one property the caller read without loading the others. Null is an answer too:
// getProperty then reports "linkref" as missing without asking the database. Once the whole map is
// loaded the note is of no use and is refused.
void KTVFSFSDBMetadata::noteStoredLinkRef(const unsigned char* value) {
    if (propertiesLoaded_) return;
    hasStoredLinkRef_ = value != nullptr;
    storedLinkRef_ = value ? reinterpret_cast<const char*>(value) : "";
    linkRefNoted_ = true;
}

// Copies owner and private flag into a record without marking them modified, so no commit writes
// them. The owner is loaded first, since its bits are unset until then. Setting loaded_ keeps this
// record from looking for a row of its own.
void KTVFSFSDBMetadata::inheritAccess(KTVFSFSDBMetadata* owner) {
    if (!owner) return;
    owner->ensureLoaded();
    if (owner->present_ & KTVFSFSDB_COL_OWNERID) {
        ownerId_.set(str(owner->ownerId_));
        present_ |= KTVFSFSDB_COL_OWNERID;
    }
    if (owner->present_ & KTVFSFSDB_COL_PRIVATE) {
        private_ = owner->private_;
        present_ |= KTVFSFSDB_COL_PRIVATE;
    }
    loaded_ = true;
}

// The outcome is not reported: when no row is found the fields stay as they are, and the getters
// answer from them.
void KTVFSFSDBMetadata::ensureLoaded() {
    if (!loaded_) db_->dbLazyLoadFile(this);
}

// ---- Getters ----

const char* KTVFSFSDBMetadata::getParentID() {
    // Made once and kept in parentId_. For "a/b/c" the path is cut at the second slash and the id
    // of "a/b" is computed, without touching the database.
    if (!*str(parentId_) && hasPath_) {
        size_t end = path_.size();
        if (end > 1 && path_[end - 1] == '/') --end;
        size_t slash = path_.rfind('/', end - 1);
        if (slash != std::string::npos && slash > 0) {
            char id[KTVFSFSDB_ID_SIZE];
            char scratch[KTVFSFSDB_CNAME_SIZE];
            if (KTVFSFSDBMetadata__getIDFromPath(path_.substr(0, slash).c_str(), nullptr,
                                                 db_->getFlags(), id, sizeof id, scratch,
                                                 sizeof scratch) == 0) {
                parentId_.set(id);
            }
        }
    }
    // Types 0 to 2 with no folder in their path lie in the root. The root itself also gets "0"
    // here, which is why changeParentChildCount tests for it first. Other types answer null, and
    // loadRowFrom then takes the parent from the row.
    if (!*str(parentId_) && type_ >= 0 && type_ <= 2) parentId_.borrow("0");
    return !*str(parentId_) ? nullptr : str(parentId_);
}

// A linked file answers for the object that points to it.
int64_t KTVFSFSDBMetadata::getFileSize() {
    if (linkedFile_) return linkedFile_->getFileSize();
    // A stat size of 0 can mean an empty file or no stat at all, so the row's size is preferred
    // then, if there is one.
    if (stat_.size != 0 || !(present_ & KTVFSFSDB_COL_DBSIZE)) return stat_.size;
    return dbsize_;
}

// Prefers the linked file, then the file's own stat, then the row; 0 means no time is known. An
// object without a path never uses stat_, which holds nothing of its own for it.
int64_t KTVFSFSDBMetadata::getModifiedTime() {
    if (linkedFile_) return linkedFile_->getModifiedTime();
    if (hasPath_ && stat_.mtime != 0) return stat_.mtime;
    return (present_ & KTVFSFSDB_COL_MODTIME) ? modtime_ : 0;
}

// The type has no present bit in use: an empty text is what counts as none.
const char* KTVFSFSDBMetadata::getMimeType() {
    return *str(mimeType_) ? mimeType_.get() : nullptr;
}

int32_t KTVFSFSDBMetadata::getChildCount() {
    ensureLoaded();
    return childCount_;
}

// ---- Setters ----

int KTVFSFSDBMetadata::setMimeType(const char* type) {
    std::string value = type ? type : "";
    // Both names mean the same format, and with one of them kept, setting the other again is no
    // change.
    if (value == "audio/mp3") value = "audio/mpeg";
    if (value == str(mimeType_)) return 0;
    mimeType_.set(value.c_str());
    modified_ |= KTVFSFSDB_COL_MTYPE;
    zrlog__print(kTag, ZRLOG_VERBOSE2, "MIME Modified! [%s] [%s] [%s]\n", str(id_), path_.c_str(),
                 str(mimeType_));
    postEvent(KTVFSEVENT_METADATA);
    return 0;
}

// An unloaded record cannot know what its row holds, so it marks the column even for an equal
// time. The event is posted in either case.
int KTVFSFSDBMetadata::setCreationTime(int64_t ms) {
    // The same time again (a create's answer sets what its properties set) writes nothing.
    if (ctime_ != ms || !loaded_) modified_ |= KTVFSFSDB_COL_CREATION;
    ctime_ = ms;
    zrlog__print(kTag, ZRLOG_VERBOSE2, "Creation Time Modified! [%s] [%s] [%lld]\n", str(id_),
                 path_.c_str(), static_cast<long long>(ms));
    postEvent(KTVFSEVENT_METADATA);
    return 0;
}

int KTVFSFSDBMetadata::setOwnerID(const char* ownerId) {
    // Null is stored as an empty text rather than as SQL NULL, because changeText sets the present
    // bit. An equal value ends the call without event or write.
    std::string value = ownerId ? ownerId : "";
    if (!changeText(&ownerId_, value.c_str(), KTVFSFSDB_COL_OWNERID)) return 0;
    zrlog__print(kTag, ZRLOG_VERBOSE2, "OWNERID Modified! [%s] [%s] [%s]\n", str(id_),
                 path_.c_str(), value.c_str());
    postEvent(KTVFSEVENT_METADATA);
    return 0;
}

// When the commit writes a non-empty origin, it also makes sure of the origin's own record.
int KTVFSFSDBMetadata::setOrigin(const char* origin) {
    std::string value = origin ? origin : "";
    if (!changeText(&origin_, value.c_str(), KTVFSFSDB_COL_ORIGIN)) return 0;
    zrlog__print(kTag, ZRLOG_VERBOSE2, "ORIGIN Modified! [%s] [%s] [%s]\n", str(id_), path_.c_str(),
                 value.c_str());
    postEvent(KTVFSEVENT_METADATA);
    return 0;
}

int KTVFSFSDBMetadata::setLatitude(double value) {
    // An unchanged value, as changeColumn reports it, ends the call before log and event; the
    // numeric setters below do the same.
    if (!changeColumn(&latitude_, value, KTVFSFSDB_COL_LATITUDE)) return 0;
    zrlog__print(kTag, ZRLOG_VERBOSE2, "Latitude Modified! [%s] [%s] [%lf]\n", str(id_),
                 path_.c_str(), value);
    postEvent(KTVFSEVENT_METADATA);
    return 0;
}

int KTVFSFSDBMetadata::setLongitude(double value) {
    if (!changeColumn(&longitude_, value, KTVFSFSDB_COL_LONGITUDE)) return 0;
    zrlog__print(kTag, ZRLOG_VERBOSE2, "Longitude Modified! [%s] [%s] [%lf]\n", str(id_),
                 path_.c_str(), value);
    postEvent(KTVFSEVENT_METADATA);
    return 0;
}

int KTVFSFSDBMetadata::setDBFlags(int64_t flags) {
    if (!changeColumn(&dbflags_, flags, KTVFSFSDB_COL_DBFLAGS)) return 0;
    zrlog__print(kTag, ZRLOG_VERBOSE2, "dbflags Modified! [%s] [%s] [%lld]\n", str(id_),
                 path_.c_str(), static_cast<long long>(flags));
    postEvent(KTVFSEVENT_METADATA);
    return 0;
}

// Posts no event, unlike the setters above.
int KTVFSFSDBMetadata::setChildCount(int32_t count) {
    if (!changeColumn(&childCount_, int32_t(count), KTVFSFSDB_COL_CHILDCOUNT)) return 0;
    zrlog__print(kTag, ZRLOG_VERBOSE2, "Child Count Modified! [%s] [%s] [%d]\n", str(id_),
                 path_.c_str(), count);
    return 0;
}

// The result speaks of the file alone: an object without a path returns ZR_EUNSPEC, although its
// size column is set all the same. After a truncate the stat is read again, so that getFileSize
// answers the new size.
int KTVFSFSDBMetadata::setFileSize(int64_t size) {
    int rc = ZR_EUNSPEC;
    if (hasPath_) {
        std::string full = std::string(db_->getBasePath()) + "/" + path_.c_str();
        rc = KTFile__truncate(full.c_str(), size);
        if (rc == 0) {
            refreshStat(nullptr);
            zrlog__print(kTag, ZRLOG_VERBOSE2, "File Size Modified! [%s] [%s] [%lld]\n", str(id_),
                         path_.c_str(), static_cast<long long>(size));
            postEvent(KTVFSEVENT_METADATA);
        }
    }
    // Reached on each way through, so the column takes the requested size whatever rc says.
    changeColumn(&dbsize_, size, KTVFSFSDB_COL_DBSIZE);
    return rc;
}

int KTVFSFSDBMetadata::setModifiedTime(int64_t ms) {
    int rc = 0;
    int64_t kept = ms;
    // True when applyCreateProperties has already put this time on the file and the file's change
    // time is still the one noted then: nothing has touched the file since, and a second utimes
    // would be wasted.
    const bool onFile = ms == createdTimeMs_ && stat_.identity.ctimeNs == createdChangeNs_;
    // The note serves one call. INT64_MIN marks that there is none.
    createdTimeMs_ = INT64_MIN;
    if (hasPath_) {
        if (!onFile) {
            std::string full = std::string(db_->getBasePath()) + "/" + path_.c_str();
            struct timeval times[2];
            // Splits milliseconds into seconds and microseconds: 1234 ms become 1 s and 234000 us.
            // Both entries get the value, so the access time is set along with the modified time.
            times[0].tv_sec = times[1].tv_sec = ms / 1000;
            times[0].tv_usec = times[1].tv_usec = (ms % 1000) * 1000;
            rc = zrfile__utimes(full.c_str(), times);
        }
        if (rc == 0) {
            // The row keeps the time as the file's stat reads it back (whole seconds): a row in
            // milliseconds differed from every later stat, so the next lookup of the file wrote
            // the row again, and setting the same time again wrote it twice.
            if ((onFile || refreshStat(nullptr) == 0) && stat_.mtime != 0) kept = stat_.mtime;
            zrlog__print(kTag, ZRLOG_VERBOSE2, "Modified Time Modified! [%s] [%s] [%lld]\n",
                         str(id_), path_.c_str(), static_cast<long long>(ms));
            postEvent(KTVFSEVENT_METADATA);
        }
    }
    // For an object without a path the row is the only place where the time is kept, and it keeps
    // the milliseconds as given.
    changeColumn(&modtime_, kept, KTVFSFSDB_COL_MODTIME);
    return rc;
}

// ---- Properties ----

int KTVFSFSDBMetadata::getProperty(const char* key, unsigned* type, void* value) {
    // On entry type says what the caller wants; a text answer sets it to KTTYPE_STRING. A null
    // value turns the call into a test for presence. Returned texts belong to the record and are
    // not for the caller to free.
    if (!key || !type) return ZR_EINVAL;
    const ColumnKey* column = findColumnKey(key);
    if (!column) {
        if (*type != KTTYPE_STRING && *type != KTTYPE_ANY) {
            zrlog__print(kTag, ZRLOG_WARNING, "GETPROPERTY('%s', '%s') -- NO SUPPORT\n", str(id_),
                         key);
            return ZR_ENOENT;
        }
        // Spares a query when only the link reference is wanted: the value noted by
        // noteStoredLinkRef answers until the whole map is loaded.
        if (linkRefNoted_ && !propertiesLoaded_ && strcmp(key, "linkref") == 0) {
            if (!hasStoredLinkRef_) return ZR_ENOENT;
            *type = KTTYPE_STRING;
            if (value) *static_cast<const char**>(value) = storedLinkRef_.c_str();
            return 0;
        }
        loadProperties();
        auto found = properties_.find(key);
        if (found == properties_.end()) return ZR_ENOENT;
        *type = KTTYPE_STRING;
        if (value) *static_cast<const char**>(value) = found->second.value.c_str();
        return 0;
    }
    ensureLoaded();
    // A NULL column is reported like a key that does not exist.
    if (!(present_ & column->bit)) return ZR_ENOENT;
    bool asText = *type == KTTYPE_STRING || *type == KTTYPE_ANY;
    // A type of 0 counts as a wish for a number. A type in neither group gets no value written,
    // only the result.
    bool asNumber = *type == KTTYPE_INT64 || *type == KTTYPE_UINT64 || *type == 0;
    const char* out = nullptr;
    switch (column->kind) {
        case Kind::Text: {
            const KTVFSText& t = column->bit == KTVFSFSDB_COL_ORIGIN        ? origin_
                                 : column->bit == KTVFSFSDB_COL_DESCRIPTION ? description_
                                                                            : ownerId_;
            if (!asText) return 0;
            out = str(t);
            break;
        }
        case Kind::Double: {
            double d = column->bit == KTVFSFSDB_COL_LATITUDE ? latitude_ : longitude_;
            if (asNumber) {
                // A coordinate is written as a double even though the requested type names an
                // integer, so value must point to a double.
                if (value) *static_cast<double*>(value) = d;
                return 0;
            }
            // Latitude and longitude share this buffer, and the integer keys share text32_ or
            // text64_ in the same way. A caller copies the first text before asking for another
            // key of the same kind. %lf gives six decimals: 48.5 reads "48.500000".
            snprintf(textDouble_, sizeof textDouble_, "%lf", d);
            out = textDouble_;
            break;
        }
        case Kind::I32: {
            int32_t n = column->bit == KTVFSFSDB_COL_STREAMTYPE   ? streamtype_
                        : column->bit == KTVFSFSDB_COL_PRIVATE    ? private_
                        : column->bit == KTVFSFSDB_COL_FAVORITE   ? favorite_
                        : column->bit == KTVFSFSDB_COL_IMPORTANCE ? importance_
                                                                  : childCount_;
            if (column->bit == KTVFSFSDB_COL_STREAMTYPE) {
                // -1 is the whole file ("full"); 0 and other negative values mean none.
                if (n == 0 || n < -1) return ZR_ENOENT;
                // The whole file has a word but no number: a caller asking for a number gets
                // ZR_ENOENT, one asking for text gets "full", which setProperty reads back as -1.
                if (n == -1) {
                    if (!asText) return ZR_ENOENT;
                    snprintf(text32_, sizeof text32_, "full");
                    out = text32_;
                    break;
                }
            }
            if (asNumber) {
                // Columns of this kind write four bytes whatever integer type was requested, so
                // value must point to an int32_t.
                if (value) *static_cast<int32_t*>(value) = n;
                return 0;
            }
            *std::to_chars(text32_, text32_ + sizeof text32_ - 1, n).ptr = '\0';
            out = text32_;
            break;
        }
        case Kind::I64: {
            // Both names of the original time arrive here with the same bit and read the same
            // field.
            int64_t n = column->bit == KTVFSFSDB_COL_TNSTAMP    ? tnstamp_
                        : column->bit == KTVFSFSDB_COL_ORIGTIME ? origtime_
                        : column->bit == KTVFSFSDB_COL_MDSTAMP  ? mdstamp_
                                                                : xcstamp_;
            if (asNumber) {
                if (value) *static_cast<int64_t*>(value) = n;
                return 0;
            }
            *std::to_chars(text64_, text64_ + sizeof text64_ - 1, n).ptr = '\0';
            out = text64_;
            break;
        }
    }
    if (!asText) return 0;
    *type = KTTYPE_STRING;
    if (value) *static_cast<const char**>(value) = out;
    return 0;
}

// The owner's own call: the caller the change is made for named a validation token whose user
// id, as 32 lower-case hex digits, is the owner id. The RPC layer validates tokens before any
// method runs.
bool KTVFSFSDBMetadata::ownerMatchesCaller() {
    // False without a caller, without a token or with one that does not parse, so a change made by
    // the process itself does not count as the owner's.
    const KTRPCCaller* caller = changer();
    const char* token = caller ? caller->named : nullptr;
    zrvaltoken_s record;
    if (!token || zrvaltoken__parse(token, -1, &record, sizeof record) != 0) return false;
    char user[40];
    zruuid__format(record.userId, user, sizeof user, ZRUUID_PLAIN);
    // More than a test: an object whose owner is NULL or empty is given to the caller here, and
    // the commit will write it. setProperty relies on that when it sets "private".
    if (!(present_ & KTVFSFSDB_COL_OWNERID) || !*str(ownerId_)) {
        setOwnerID(user);
        return true;
    }
    return strcmp(str(ownerId_), user) == 0;
}

int KTVFSFSDBMetadata::setLinkRef(const char* text) {
    KTQBURI* uri = nullptr;
    if (KTQBURI__newFromString(&uri, text) == 0) {
        KTRef<KTQBURI> holder(uri);
        // These texts belong to the parsed URI, which holder keeps alive until the file id has
        // been copied into lref_.
        const char* device = uri->getDeviceID();
        const char* service = uri->getServiceID();
        const char* file = uri->getFileID();
        // All three parts must be there, and device and share must be this one. Such a reference
        // is reduced to the file id in the lref column; any other text, parsed or not, is kept
        // whole as the "linkref" property.
        if (device && service && file && strcmp(device, db_->getDeviceID()) == 0 &&
            strcmp(service, db_->getVFSID()) == 0) {
            lref_ = file;
            present_ |= KTVFSFSDB_COL_LREF;
            modified_ |= KTVFSFSDB_COL_LREF;
            return 0;
        }
    }
    return setPropertyText("linkref", text);
}

// Routes a key to one of three places: a typed column, the lref column through setLinkRef, or a
// property row. Nothing is written to the database before commitChanges.
int KTVFSFSDBMetadata::setProperty(const char* key, unsigned type, const void* value) {
    if (!key) return ZR_EINVAL;
    const char* textValue = nullptr;
    if (type == KTTYPE_STRING) {
        textValue = static_cast<const char*>(value);
    } else if (type == KTTYPE_IID_IKTSTR && value) {
        // Unwrapped once, so that the code below has to know a single text type.
        textValue = static_cast<IKTStr*>(const_cast<void*>(value))->getString();
        type = KTTYPE_STRING;
    }
    if (strcmp(key, "EXIF-GPSCoordinates") == 0) {
        double lat, lon;
        if (textValue && sscanf(textValue, "%lf,%lf", &lat, &lon) == 2) {
            char buf[64];
            // The halves travel on as text with six decimals: 48.1234567 becomes "48.123457"
            // before the latitude is read from it.
            snprintf(buf, sizeof buf, "%lf", lat);
            setProperty("latitude", KTTYPE_STRING, buf);
            snprintf(buf, sizeof buf, "%lf", lon);
            setProperty("longitude", KTTYPE_STRING, buf);
        }
        return ZR_EINVAL;
    }
    if (strcmp(key, "linkref") == 0) {
        return textValue ? setLinkRef(textValue) : ZR_EINVAL;
    }
    const ColumnKey* column = findColumnKey(key);
    // "ownerid" is in the table for reading only. Set by this way it becomes an ordinary property
    // row, and the owner column that guards "private" stays as it was.
    if (!column || column->bit == KTVFSFSDB_COL_OWNERID) {
        if (type != KTTYPE_STRING) {
            zrlog__print(kTag, ZRLOG_WARNING, "SETPROPERTY('%s', '%s') -- INVALID PROPERTY TYPE\n",
                         str(id_), key);
            return ZR_EINVAL;
        }
        return setPropertyText(key, textValue);
    }
    switch (column->kind) {
        case Kind::Text:
            if (type != KTTYPE_STRING) return ZR_EINVAL;
            if (column->bit == KTVFSFSDB_COL_ORIGIN) return setOrigin(textValue);
            // Marks the column modified without comparing, unlike setOrigin; null is stored as an
            // empty text.
            description_.set(textValue ? textValue : "");
            present_ |= column->bit;
            modified_ |= column->bit;
            return 0;
        case Kind::Double: {
            if (type != KTTYPE_STRING || !textValue) return ZR_EINVAL;
            double d = strtod(textValue, nullptr);
            return column->bit == KTVFSFSDB_COL_LATITUDE ? setLatitude(d) : setLongitude(d);
        }
        // Integer columns leave the switch here, to be checked for access and parsed below.
        case Kind::I32:
        case Kind::I64:
            break;
    }
    // Only the owner may change the flag of an owned object. The owner is tested for being
    // non-empty first, because ownerMatchesCaller would otherwise hand the object to the caller in
    // the middle of the check.
    if (column->bit == KTVFSFSDB_COL_PRIVATE && (present_ & KTVFSFSDB_COL_OWNERID) &&
        !!*str(ownerId_) && !ownerMatchesCaller()) {
        zrlog__print(kTag, ZRLOG_WARNING, "SETPROPERTY('%s', '%s') -- NOT ALLOWED\n", str(id_),
                     key);
        return ZR_EACCES;
    }
    // Stays true unless a text holds no number; false later turns the column into one without a
    // value.
    bool known = true;
    int64_t n = 0;
    if (type == KTTYPE_STRING) {
        if (column->bit == KTVFSFSDB_COL_STREAMTYPE && textValue &&
            strcmp(textValue, "full") == 0) {
            n = -1;
        } else {
            known = textValue && readNumber(textValue, &n);
        }
    } else if (type == KTTYPE_INT64 || type == KTTYPE_UINT64) {
        // Number types are read through the pointer at once, so value must not be null here. The
        // width follows the type: eight bytes here, four in the branch below, which only I32
        // columns accept.
        n = *static_cast<const int64_t*>(value);
    } else if (column->kind == Kind::I32 && (type == KTTYPE_INT32 || type == KTTYPE_UINT32 ||
                                             type == KTTYPE_INT || type == KTTYPE_UINT)) {
        n = *static_cast<const int32_t*>(value);
    } else {
        return ZR_EINVAL;
    }
    if (column->bit == KTVFSFSDB_COL_PRIVATE && !(present_ & KTVFSFSDB_COL_OWNERID)) {
        ownerMatchesCaller();  // an object without an owner becomes the caller's
    }
    switch (column->bit) {
        case KTVFSFSDB_COL_TNSTAMP:
            tnstamp_ = n;
            break;
        case KTVFSFSDB_COL_ORIGTIME:
            origtime_ = n;
            break;
        case KTVFSFSDB_COL_MDSTAMP:
            mdstamp_ = n;
            break;
        case KTVFSFSDB_COL_XCSTAMP:
            xcstamp_ = n;
            break;
        case KTVFSFSDB_COL_STREAMTYPE:
            streamtype_ = int32_t(n);
            break;
        case KTVFSFSDB_COL_PRIVATE:
            private_ = int32_t(n);
            break;
        case KTVFSFSDB_COL_FAVORITE:
            favorite_ = int32_t(n);
            break;
        case KTVFSFSDB_COL_IMPORTANCE:
            importance_ = int32_t(n);
            break;
        case KTVFSFSDB_COL_CHILDCOUNT:
            childCount_ = int32_t(n);
            break;
    }
    modified_ |= column->bit;
    if (known) {
        present_ |= column->bit;
    } else {
        // With modified set and present cleared, commitChanges writes SQL NULL: an empty "tnstamp"
        // erases the stamp. The private, favorite, importance and childcount columns are left out
        // of the UPDATE in that state, so their stored value stays.
        present_ &= ~column->bit;
    }
    return 0;
}

// The stored rows are loaded first, because only then is it known whether the key has a row:
// commitProperties updates a stored key and inserts a new one. The entry is marked modified even
// for an equal value.
int KTVFSFSDBMetadata::setPropertyText(const char* key, const char* value) {
    if (!key) return ZR_EINVAL;
    loadProperties();
    Property& entry = properties_[key];
    entry.value = value ? value : "";
    entry.modified = true;
    return 0;
}

// Lists the column keys that have a value, then the keys of the property map, including those set
// but not yet committed. A set original time appears under both of its names.
int KTVFSFSDBMetadata::iteratePropKeys(IKTIter** out) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    zrlist_s* keys = nullptr;
    if (zrlist__new(&keys) != 0) return ZR_ENOMEM;
    // The texts are borrowed from the key table and the property map: the iterator copies them
    // before anything here can change.
    for (size_t i = 0; i < kListedColumnKeys; ++i) {
        unsigned type = KTTYPE_STRING;
        const char* value = nullptr;
        if (getProperty(kColumnKeys[i].key, &type, &value) == 0)
            zrlist__append(keys, const_cast<char*>(kColumnKeys[i].key));
    }
    loadProperties();
    for (const auto& entry : properties_)
        zrlist__append(keys, const_cast<char*>(entry.first.c_str()));
    KTObjIter* iter = nullptr;
    int rc = KTObjIter__newFromList(&iter, KTTYPE_STRING, keys, 0);
    zrlist__destroy(keys);
    if (rc != 0) return rc;
    *out = iter;
    return 0;
}

// Runs its query once per record. A failure leaves propertiesLoaded_ unset, so the next call tries
// again.
int KTVFSFSDBMetadata::loadProperties() {
    if (propertiesLoaded_) return 0;
    static const char kHolder[] = "KTVFSFSDBMetadata::loadProperties";
    KTVFSFSDBConn conn(db_.get(), kHolder);
    if (!conn) return ZR_ENOCONN;
    KTVFSFSDBCachedStmt stmt;
    if (db_->dbPrepareCached_(kHolder, conn.get(),
                              "SELECT pr_key, pr_value FROM vfs_property WHERE pr_fileid=?",
                              &stmt) != 0) {
        return ZR_EUNSPEC;
    }
    sqlite3_bind_text(stmt.get(), 1, str(id_), -1, SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        Property& entry = properties_[text(stmt.get(), 0)];
        // As in addStoredProperty, a value waiting for its commit is not overwritten by the stored
        // one.
        if (!entry.modified) entry.value = text(stmt.get(), 1);
        entry.stored = true;
    }
    // A read that broke off may have missed rows, so the record does not count as loaded. Entries
    // read up to here stay in the map.
    if (rc != SQLITE_DONE) {
        db_->dbLogError_(conn.get(), kHolder, sqlite3_sql(stmt.get()));
        return ZR_EUNSPEC;
    }
    propertiesLoaded_ = true;
    linkRefNoted_ = false;
    return 0;
}

int KTVFSFSDBMetadata::commitProperties() {
    static const char kHolder[] = "KTVFSFSDBMetadata::commitProperties";
    // clang-format off
    static const char kUpdateProperty[] = "UPDATE vfs_property SET pr_value=? WHERE pr_fileid=? AND pr_key=?";
    static const char kInsertProperty[] = "INSERT INTO vfs_property (pr_value, pr_fileid, pr_key) VALUES (?, ?, ?)";
    // clang-format on
    bool any = false;
    // Looks for work before taking a connection, as most commits change columns only.
    for (const auto& entry : properties_) any = any || entry.second.modified;
    if (!any) return 0;
    int result = 0;
    // Gathers what was written, so that the music index is updated after the block below has given
    // its connection back.
    std::vector<std::pair<std::string, std::string>> written;
    {
        KTVFSFSDBConn conn(db_.get(), kHolder);
        if (!conn) return ZR_EUNSPEC;
        for (auto& [key, entry] : properties_) {
            if (!entry.modified) continue;
            // Both statements bind value, id and key in that order, which is why the INSERT names
            // pr_value first; the bindings below serve either one.
            const char* sql = entry.stored ? kUpdateProperty : kInsertProperty;
            KTVFSFSDBCachedStmt stmt;
            int rc = db_->dbPrepareCached_(kHolder, conn.get(), sql, &stmt);
            if (rc == 0) {
                sqlite3_bind_text(stmt.get(), 1, entry.value.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(stmt.get(), 2, str(id_), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(stmt.get(), 3, key.c_str(), -1, SQLITE_TRANSIENT);
                rc = db_->dbStepStmt_(kHolder, stmt.get(), true, conn.get());
            }
            if (rc == 0) {
                zrlog__print(kTag, ZRLOG_VERBOSE, "[%p] PROPERTY: '%s': %s\n",
                             static_cast<void*>(this), key.c_str(), entry.value.c_str());
                // Marked one by one as they are written: after a failure in the middle, only the
                // remaining entries are tried again.
                entry.modified = false;
                entry.stored = true;
                written.emplace_back(key, entry.value);
            } else {
                // Kept modified, so that the next commit tries again, and reported.
                zrlog__print(kTag, ZRLOG_VERBOSE, "[%p] PROPERTY FAILED: %d '%s': %s\n",
                             static_cast<void*>(this), rc, key.c_str(), entry.value.c_str());
                result = ZR_EUNSPEC;
            }
        }
    }
    // Written tags of a track move it in the music index (objects without a type may be tracks).
    const char* mime = getMimeType();
    if (!mime || strncmp(mime, "audio/", 6) == 0) {
        for (const auto& [key, value] : written) updateMusicIndex(key.c_str(), value.c_str());
    }
    return result;
}

// Copies the creation time and the listed columns; owner and property rows are not part of it. The
// target only holds the values until its own commit.
int KTVFSFSDBMetadata::copyColumnProperties(KTVFSFSDBMetadata* target) {
    if (!target) return ZR_EINVAL;
    target->setCreationTime(ctime_);
    for (size_t i = 0; i < kListedColumnKeys; ++i) {
        unsigned type = KTTYPE_STRING;
        const char* value = nullptr;
        // The typed form, so that the values land in the target's columns.
        if (getProperty(kColumnKeys[i].key, &type, &value) == 0 && value) {
            // Goes by text through the target's rules: a stream type of -1 travels as "full" and
            // lands as -1 again. A refusal, as for "private" on an object of another owner, leaves
            // out that one column.
            target->setProperty(kColumnKeys[i].key, KTTYPE_STRING, static_cast<const void*>(value));
        }
    }
    return 0;
}

int KTVFSFSDBMetadata::applyCreateProperties(IKTMap* properties) {
    // Without a map the defaults for the times at the end are skipped as well.
    if (!properties) return 0;
    // Prefixes, not whole names: "EXIF-" lets through every key that begins with it, and "album"
    // also a longer key such as "albumartist". What setProperty finds no column for becomes a
    // property row.
    static const char* const kTyped[] = {"EXIF-",
                                         "album",
                                         "artist",
                                         "genre",
                                         "title",
                                         "tnstamp",
                                         "xcstamp",
                                         "mdstamp",
                                         "streamtype",
                                         "origtime",
                                         "origin",
                                         "originid",
                                         "originalTrackNumber",
                                         "linkref"};
    // Whole names that are passed over in silence; the typed prefixes are tried first and win. Any
    // other unknown key is logged and dropped.
    static const char* const kIgnored[] = {"deviceid", "filename", "size",    "serviceid",
                                           "spaceid",  "type",     "valtoken"};
    bool hasCtime = false, hasMtime = false, hasOrigtime = false;
    int64_t mtime = 0;
    IKTIter* rawIter = nullptr;
    properties->newIterator(&rawIter);
    KTRef<IKTIter> iter(rawIter);
    while (iter) {
        unsigned kttype = KTTYPE_STRING;
        void* item = nullptr;
        if (iter->getNext(&kttype, &item) != 0) break;
        const char* key = static_cast<const char*>(item);
        const char* value = properties->getString(key);
        if (!key) continue;
        if (!value) value = "";
        // Creation maps may be a whole request envelope: secrets never reach the log.
        zrlog__print(kTag, ZRLOG_VERBOSE3, "CREATE-OBJECT:    '%s' -> '%s'\n", key,
                     zrlog__isSecretName(key) ? "XXXXXXXXXXXX" : value);
        if (strcmp(key, "ctime") == 0) {
            hasCtime = true;
            setCreationTime(int64_t(zrstrtoull(value, nullptr, 10)));
        } else if (strcmp(key, "mtime") == 0) {
            hasMtime = true;
            mtime = int64_t(zrstrtoull(value, nullptr, 10));
            if (setModifiedTime(mtime) == 0 && hasPath_) {
                // Remembers the time and the file's change time, as setModifiedTime has just read
                // it back, so that a later call with the same time leaves an untouched file alone.
                createdTimeMs_ = mtime;
                createdChangeNs_ = stat_.identity.ctimeNs;
            }
        } else if (strcmp(key, "mimetype") == 0) {
            setMimeType(value);
        } else if (strcmp(key, "latitude") == 0) {
            setLatitude(strtod(value, nullptr));
        } else if (strcmp(key, "longitude") == 0) {
            setLongitude(strtod(value, nullptr));
        } else if (strcmp(key, "properties") == 0) {
            // A JSON object whose text values become property rows directly. A key such as
            // "origtime" in here therefore does not reach its column; only keys of the outer map
            // do.
            KTMap* parsed = nullptr;
            if (KTJSONParser__parseString(&parsed, value, -1) == 0 && parsed) {
                KTRef<KTMap> json(parsed);
                IKTIter* rawKeys = nullptr;
                json->newIterator(&rawKeys);
                KTRef<IKTIter> keys(rawKeys);
                unsigned t = KTTYPE_STRING;
                void* k = nullptr;
                while (keys && keys->getNext(&t, &k) == 0) {
                    const char* v = json->getString(static_cast<const char*>(k));
                    if (v) setPropertyText(static_cast<const char*>(k), v);
                    // Set again for each round, since getNext reports through it and may have
                    // changed it.
                    t = KTTYPE_STRING;
                }
            }
        } else if (strcmp(key, "origtime") == 0) {
            int64_t n = 0;
            // An original time of 0 or one without digits counts as not given, so the defaults
            // below still apply.
            hasOrigtime = readNumber(value, &n) && n != 0;
            setProperty(key, KTTYPE_STRING, value);
        } else if (strcmp(key, "reference") == 0) {
            setProperty("linkref", KTTYPE_STRING, value);
        } else {
            bool typed = false, ignored = false;
            for (const char* prefix : kTyped) {
                typed = typed || strncmp(key, prefix, strlen(prefix)) == 0;
            }
            for (const char* name : kIgnored) ignored = ignored || strcmp(key, name) == 0;
            if (typed) {
                setProperty(key, KTTYPE_STRING, value);
            } else if (!ignored) {
                zrlog__print(kTag, ZRLOG_WARNING,
                             "CREATE-OBJECT:    UNSUPPORTED PROPERTY: '%s' -> '%s'\n", key,
                             zrlog__isSecretName(key) ? "XXXXXXXXXXXX" : value);
            }
        }
    }
    // The order of the defaults matters: the creation time falls back to the modified time first,
    // since the original time below may fall back to the creation time. With only mtime=5000
    // given, all three end up as 5000.
    if (!hasCtime) {
        if (hasMtime) {
            zrlog__print(kTag, ZRLOG_WARNING,
                         "CREATE-OBJECT:    NO CREATION TIME SPECIFIED -- Using modified time!\n");
            setCreationTime(mtime);
        } else {
            zrlog__print(kTag, ZRLOG_WARNING, "CREATE-OBJECT:    NO CREATION TIME SPECIFIED!\n");
        }
    }
    if (!hasMtime) {
        zrlog__print(kTag, ZRLOG_WARNING, "CREATE-OBJECT:    NO MODIFIED TIME SPECIFIED!\n");
    }
    if (!hasOrigtime) {
        // An EXIF time given under its own key has filled the same column, so it is found here
        // although no "origtime" was given.
        if ((present_ & KTVFSFSDB_COL_ORIGTIME) && origtime_ != 0) {
            zrlog__print(kTag, ZRLOG_WARNING,
                         "CREATE-OBJECT:    NO ORIGINAL TIME SPECIFIED -- Using exif time!\n");
        } else {
            zrlog__print(kTag, ZRLOG_WARNING,
                         "CREATE-OBJECT:    NO ORIGINAL TIME SPECIFIED -- Using creation time!\n");
            // With both bits set, the commit writes the time and also files the object in its date
            // folder.
            origtime_ = ctime_;
            present_ |= KTVFSFSDB_COL_ORIGTIME;
            modified_ |= KTVFSFSDB_COL_ORIGTIME;
        }
    }
    return 0;
}

// ---- Rows ----

namespace {
// The columns of the row a statement stands on, read as KTVFSFSDBRow answers them.
struct StmtColumns {
    // Gives a live statement the same reading methods as KTVFSFSDBRow, so that loadRowFrom is
    // written once for both. The statement has to stand on the row throughout.
    sqlite3_stmt* stmt;
    int type(int column) const { return sqlite3_column_type(stmt, column); }
    int64_t int64(int column) const { return sqlite3_column_int64(stmt, column); }
    double real(int column) const { return sqlite3_column_double(stmt, column); }
    // The text belongs to the statement and goes with its next step or reset, so loadRowFrom
    // copies each text it takes from here.
    const char* text(int column) const {
        return reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    }
};
}  // namespace

namespace {
// Whether SQLite's number parse of a text beginning with c may read anything: it passes over
// leading spaces (of its own set) and reads a sign, digits and a point.
bool mayBeginNumber(unsigned char c) {
    // The range from tab to carriage return covers the five control characters that count as
    // space. An empty text begins with its zero byte and answers false, which fits: it reads as 0.
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == ' ' ||
           (c >= '\t' && c <= '\r');
}
}  // namespace

void KTVFSFSDBRow::growText(size_t n) {
    // At least doubles, so that a row of many texts grows only a few times: 100 bytes with 90 used
    // and 30 wanted become 200, while 200 wanted become 290.
    const size_t room = std::max(2 * textRoom_, textUsed_ + n);
    const bool inPlace = texts_ == inPlaceText_;
    moreText_.resize(room);
    // Growing the vector keeps only what was in it already, so texts still in the built-in buffer
    // are carried over by hand. Every text may move here, which is why columns hold offsets and
    // not pointers.
    if (inPlace) memcpy(moreText_.data(), inPlaceText_, textUsed_);
    texts_ = moreText_.data();
    textRoom_ = room;
}

void KTVFSFSDBRow::capture(sqlite3_stmt* stmt) {
    const int count = sqlite3_column_count(stmt);
    // A row object can be filled again: the texts start over, and a buffer that has grown stays in
    // use.
    textUsed_ = 0;
    if (count > kInPlaceColumns) {
        moreColumns_.assign(size_t(count), Column());
        columns_ = moreColumns_.data();
    } else {
        columns_ = inPlace_;
        // Clears what an earlier capture left. The loop below depends on it, as a NULL column sets
        // nothing but its type.
        for (int c = 0; c < count; ++c) columns_[c] = Column();
    }
    count_ = count;
    for (int c = 0; c < count; ++c) {
        Column& column = columns_[c];
        // The value read where the statement holds it: each column call would look the value up
        // again (and check the statement) for every conversion. The connection is this thread's
        // while it steps, so the value needs no lock of its own.
        sqlite3_value* value = sqlite3_column_value(stmt, c);
        // The type first, as every reader of a row asks it first; the conversions that follow
        // leave the value as it was, so each answers what it would have answered alone.
        column.type = sqlite3_value_type(value);
        // NULL reads as 0, 0.0 and no text; an integer as itself, its double and its decimal
        // digits. Both are most of a row, and SQLite would make each integer's text in a buffer
        // of its own.
        if (column.type == SQLITE_NULL) continue;
        if (column.type == SQLITE_INTEGER) {
            column.integer = sqlite3_value_int64(value);
            column.real = double(column.integer);
            // The digits go straight into the texts: 19 and a sign at most, and the zero byte.
            textRoom(21);
            // Taken only after room was made, since growing may have moved the texts.
            char* digits = texts_ + textUsed_;
            // The longest value, -9223372036854775808, has 20 characters, so to_chars cannot run
            // out of room and its error needs no test.
            const auto made = std::to_chars(digits, digits + 20, column.integer);
            *made.ptr = '\0';
            column.textAt = int32_t(textUsed_);
            textUsed_ += size_t(made.ptr - digits) + 1;
            continue;
        }
        const unsigned char* t = nullptr;
        if (column.type == SQLITE_TEXT) {
            t = sqlite3_value_text(value);
            // A text reads as the number it begins with: one that begins with no space, sign,
            // digit or point (an id, a name, a type) reads as 0 and 0.0 without SQLite's parse.
            if (!t || mayBeginNumber(*t)) {
                column.integer = sqlite3_value_int64(value);
                column.real = sqlite3_value_double(value);
            }
        } else {
            column.integer = sqlite3_value_int64(value);
            column.real = sqlite3_value_double(value);
            t = sqlite3_value_text(value);
        }
        // Without a text the column keeps its numbers and the offset that means none.
        if (!t) continue;
        // The length is asked after the text, when SQLite answers it for the text form just made.
        column.textAt =
            addText(reinterpret_cast<const char*>(t), size_t(sqlite3_value_bytes(value)));
    }
}

int KTVFSFSDBMetadata::loadRow(sqlite3_stmt* row) {
    return loadRowFrom(StmtColumns{row});
}

int KTVFSFSDBMetadata::loadRow(const KTVFSFSDBRow& row) {
    return loadRowFrom(row);
}

// Reads the columns by position, 0 to 26, in the order of insertRow's column list, and a query
// that feeds it must select in that order. Id, path and the six texts of keepOrTake stay as they
// are when the record holds them already; numbers are overwritten, even ones changed but not
// committed. modified_ is left alone.
template <class Row>
int KTVFSFSDBMetadata::loadRowFrom(const Row& row) {
    // A NULL text column reads as "".
    auto textOf = [&](int column) {
        const char* t = row.text(column);
        return t ? t : "";
    };
    // Texts of the kept row the record holds are borrowed; any other row's are copied.
    bool borrow = false;
    if constexpr (std::is_same_v<Row, KTVFSFSDBRow>) borrow = &row == row_.get();
    loaded_ = true;
    if (!*str(id_)) assign(&id_, textOf(0), false, borrow);
    // Set before the parent is looked at below, because getParentID decides by the type whether
    // the root is the parent.
    type_ = int(row.int64(1));
    zrlog__print(kTag, ZRLOG_VERBOSE3, "[%p] LOAD: '%s':\n", static_cast<void*>(this), str(id_));
    void* self = static_cast<void*>(this);
    bool wanted = zrlog__wanted(ZRLOG_VERBOSE3);
    // A value the record already holds wins over the row's; a difference is worth a line.
    // Inlined at each of its six uses: a call apiece cost as much as the work on every lookup.
    auto keepOrTake = [&](auto* held, int column, const char* label, bool caseless, uint32_t bit)
        __attribute__((always_inline)) {
        bool isNull = row.type(column) == SQLITE_NULL;
        const char* value = textOf(column);
        const char* current = str(*held);
        // Name and type have no bit, so for them any non-empty text counts as held. For the others
        // the bit must be set as well, and a held empty text still gives way to the row's.
        bool holds = bit ? (present_ & bit) != 0 : current[0] != '\0';
        if (holds && current[0]) {
            bool same = caseless ? zrstrcasecmp(current, value) == 0 : strcmp(value, current) == 0;
            if (!same) {
                zrlog__print(kTag, ZRLOG_WARNING, "FILEID: '%s' Mismatch %s '%s' DB: '%s'\n",
                             str(id_), label, current, value);
            }
        } else {
            assign(held, value, isNull, borrow);
            if (bit) {
                if (isNull) {
                    present_ &= ~bit;
                } else {
                    present_ |= bit;
                }
            }
        }
    };
    // The name comes from the path as the caller wrote it, so a difference in case alone is not
    // reported.
    keepOrTake(&name_, 4, "name", true, 0);
    keepOrTake(&mimeType_, 3, "mime", false, 0);
    keepOrTake(&origin_, 12, "origin", false, KTVFSFSDB_COL_ORIGIN);
    keepOrTake(&ownerId_, 15, "ownerid", false, KTVFSFSDB_COL_OWNERID);
    keepOrTake(&description_, 18, "description", false, KTVFSFSDB_COL_DESCRIPTION);
    keepOrTake(&lref_, 26, "lref", false, KTVFSFSDB_COL_LREF);
    if (!hasPath_) setPath(textOf(5), borrow);
    // A path with a folder part answers the parent id itself, when it is asked for.
    if (!(hasPath_ && pathHasFolder(path_.view())) && !getParentID() &&
        row.type(2) != SQLITE_NULL) {
        // The last resort, for objects whose parent neither path nor type gives away, such as
        // those outside types 0 to 2 without a folder in their path.
        assign(&parentId_, textOf(2), false, borrow);
    }
    ctime_ = row.type(6) == SQLITE_NULL ? -1 : row.int64(6);

    // The numeric columns: NULL clears the field (360 for a coordinate) and its present bit.
    auto take64 = [&](int64_t* field, int column, uint32_t bit) {
        const bool isNull = row.type(column) == SQLITE_NULL;
        *field = isNull ? 0 : row.int64(column);
        present_ = isNull ? present_ & ~bit : present_ | bit;
    };
    auto take32 = [&](int32_t* field, int column, uint32_t bit) {
        // Goes through take64, so that NULL and the present bit are handled in one place, and
        // narrows the result afterwards.
        int64_t wide = 0;
        take64(&wide, column, bit);
        *field = int32_t(wide);
    };
    auto takeDouble = [&](double* field, int column, uint32_t bit) {
        const bool isNull = row.type(column) == SQLITE_NULL;
        *field = isNull ? 360.0 : row.real(column);
        present_ = isNull ? present_ & ~bit : present_ | bit;
    };
    take64(&tnstamp_, 7, KTVFSFSDB_COL_TNSTAMP);
    take64(&origtime_, 8, KTVFSFSDB_COL_ORIGTIME);
    take64(&mdstamp_, 9, KTVFSFSDB_COL_MDSTAMP);
    take64(&xcstamp_, 10, KTVFSFSDB_COL_XCSTAMP);
    take32(&streamtype_, 11, KTVFSFSDB_COL_STREAMTYPE);
    takeDouble(&latitude_, 13, KTVFSFSDB_COL_LATITUDE);
    takeDouble(&longitude_, 14, KTVFSFSDB_COL_LONGITUDE);
    take64(&dbctime_, 16, KTVFSFSDB_COL_DBCTIME);
    take64(&dbmtime_, 17, KTVFSFSDB_COL_DBMTIME);
    take32(&private_, 19, KTVFSFSDB_COL_PRIVATE);
    take32(&favorite_, 20, KTVFSFSDB_COL_FAVORITE);
    take32(&importance_, 21, KTVFSFSDB_COL_IMPORTANCE);
    take32(&childCount_, 22, KTVFSFSDB_COL_CHILDCOUNT);
    take64(&modtime_, 23, KTVFSFSDB_COL_MODTIME);
    take64(&dbflags_, 24, KTVFSFSDB_COL_DBFLAGS);
    take64(&dbsize_, 25, KTVFSFSDB_COL_DBSIZE);
    if (wanted) {
        // The same values as read above, in the same order, off the hot path.
        struct Logged {
            int column;
            const char* label;
            bool real;
        };
        static const Logged kLogged[] = {
            {7, "TNSTAMP", false},     {8, "ORIGTIME", false},    {9, "MDSTAMP", false},
            {10, "XCSTAMP", false},    {11, "STREAMTYPE", false}, {13, "LATITUDE", true},
            {14, "LONGITUDE", true},   {16, "DBCTIME", false},    {17, "DBMTIME", false},
            {19, "PRIVATE", false},    {20, "FAVORITE", false},   {21, "IMPORTANCE", false},
            {22, "CHILDCOUNT", false}, {23, "MODTIME", false},    {24, "DBFLAGS", false},
            {25, "DBSIZE", false},
        };
        for (const Logged& l : kLogged) {
            if (row.type(l.column) == SQLITE_NULL) {
                zrlog__print(kTag, ZRLOG_VERBOSE3, "[%p]   %s: NULL\n", self, l.label);
            } else if (l.real) {
                zrlog__print(kTag, ZRLOG_VERBOSE3, "[%p]   %s: %lf\n", self, l.label,
                             row.real(l.column));
            } else {
                zrlog__print(kTag, ZRLOG_VERBOSE3, "[%p]   %s: %lld\n", self, l.label,
                             static_cast<long long>(row.int64(l.column)));
            }
        }
        zrlog__print(kTag, ZRLOG_VERBOSE3, "[%p]   NAME: '%s'\n", self, str(name_));
        zrlog__print(kTag, ZRLOG_VERBOSE3, "[%p]   PATH: '%s'\n", self, path_.c_str());
        const char* parent = getParentID();
        zrlog__print(kTag, ZRLOG_VERBOSE3, "[%p]   PARENTID: '%s'\n", self, parent ? parent : "");
        zrlog__print(kTag, ZRLOG_VERBOSE3, "[%p]   MIME: '%s'\n", self, str(mimeType_));
        zrlog__print(kTag, ZRLOG_VERBOSE3, "[%p]   ORIGIN: '%s'\n", self, str(origin_));
        zrlog__print(kTag, ZRLOG_VERBOSE3, "[%p]   OWNERID: '%s'\n", self, str(ownerId_));
        zrlog__print(kTag, ZRLOG_VERBOSE3, "[%p]   DESCRIPTION: '%s'\n", self, str(description_));
        zrlog__print(kTag, ZRLOG_VERBOSE3, "[%p]   LREF: '%s'\n", self, lref_.c_str());
    }
    return 0;
}

// Uses the caller's stat when there is one, which saves a system call; otherwise it asks for the
// file by its path. ZR_ENOENT means no path or no stat, and the callers that build records take
// it, together with a loaded row, as a reason to purge.
int KTVFSFSDBMetadata::refreshStat(const KTFile_stat_s* stat) {
    if (stat) {
        stat_ = *stat;
    } else if (!hasPath_ || db_->osStat(path_.c_str(), &stat_) != 0) {
        return ZR_ENOENT;
    }
    // Derived resources have no row to keep in step, so for them only stat_ is filled.
    if (KTVFSFSDBMetadata__resourceKind(str(id_)) != 0) return 0;
    // Compares the file with the row: when the two differ the columns are marked, and the next
    // commit brings the row up to date. stat_ must be filled before, because both getters read it.
    changeColumn(&modtime_, getModifiedTime(), KTVFSFSDB_COL_MODTIME);
    changeColumn(&dbsize_, getFileSize(), KTVFSFSDB_COL_DBSIZE);
    return 0;
}

int KTVFSFSDBMetadata::insertDBRecord(KTVFSFSDBMetadata* parent, const char* ownerId, int64_t mtime,
                                      const char* mimeType) {
    return insertRow(parent, ownerId, mtime, mimeType, kFails);
}

// Returns 0 when the row was made and an error code when the insert failed. An existing key is
// told apart only in two modes: kIfNew ignores the conflict, kTried runs into it, and both answer
// 1. With kFails it is an error like any other.
int KTVFSFSDBMetadata::insertRow(KTVFSFSDBMetadata* parent, const char* ownerId, int64_t mtime,
                                 const char* mimeType, InsertMode mode) {
    const bool ifNew = mode == kIfNew;
    static const char kHolder[] = "KTVFSFSDBMetadata::insertDBRecord";
// One text for both statements, so their column lists cannot drift apart. It has 13 placeholders,
// matching the 13 bindings below; the remaining columns start as NULL or 0.
#define KTVFSFSDB_INSERT_ROW                                                                      \
    " INTO vfs_files (f_fileid, f_type, f_parentid, f_mtype, f_name, f_path, "                    \
    "f_creation, f_tnstamp, f_origtime, f_mdstamp, f_xcstamp, f_streamtype, f_origin, "           \
    "f_latitude, f_longitude, f_ownerid, f_dbctime, f_dbmtime, f_description, f_private, "        \
    "f_favorite, f_importance, f_childcount, f_modtime, f_dbflags, f_dbsize, f_lref) VALUES "     \
    "(?, ?, ?, ?, ?, ?, ?, ?, NULL, NULL, NULL, NULL, NULL, NULL, NULL, ?, ?, ?, NULL, 0, 0, 0, " \
    "0, ?, 0, ?, NULL)"
    static const char kInsert[] = "INSERT" KTVFSFSDB_INSERT_ROW;
    static const char kInsertIfNew[] = "INSERT OR IGNORE" KTVFSFSDB_INSERT_ROW;
#undef KTVFSFSDB_INSERT_ROW
    KTVFSFSDBConn conn(db_.get(), kHolder);
    if (!conn) return ZR_EBUSY;
    KTVFSFSDBCachedStmt stmt;
    if (db_->dbPrepareCached_(kHolder, conn.get(), ifNew ? kInsertIfNew : kInsert, &stmt) != 0)
        return ZR_EBUSY;
    // A given parent record wins over the id derived from the path. Without either the column
    // becomes NULL.
    const char* parentId = parent ? parent->getID() : getParentID();
    const char* mime = mimeType ? mimeType : "";
    bool hasOwner = ownerId && ownerId[0];
    int64_t now = zrtime__getTimeMs();
    sqlite3_stmt* s = stmt.get();
    sqlite3_bind_text(s, 1, str(id_), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 2, type_);
    if (parentId) {
        sqlite3_bind_text(s, 3, parentId, -1, SQLITE_TRANSIENT);
    } else {
        sqlite3_bind_null(s, 3);
    }
    sqlite3_bind_text(s, 4, mime, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 5, str(name_), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 6, path_.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 7, ctime_);
    sqlite3_bind_int64(s, 8, 0);
    if (hasOwner) {
        sqlite3_bind_text(s, 9, ownerId, -1, SQLITE_TRANSIENT);
    } else {
        sqlite3_bind_null(s, 9);
    }
    sqlite3_bind_int64(s, 10, now);
    sqlite3_bind_int64(s, 11, now);
    sqlite3_bind_int64(s, 12, mtime);
    sqlite3_bind_int64(s, 13, stat_.size);
    int rc = db_->dbStepStmt_(kHolder, s, mode != kTried, conn.get());
    // Every column but the key takes any value: an insert that changed nothing met the key.
    if (ifNew && rc == 0 && sqlite3_changes(conn.get()) == 0) return 1;
    if (mode == kTried && rc != 0) {
        // Read before anything else uses the connection, as another call would replace the code.
        const int refusal = sqlite3_extended_errcode(conn.get());
        return refusal == SQLITE_CONSTRAINT_PRIMARYKEY || refusal == SQLITE_CONSTRAINT_UNIQUE
                   ? 1
                   : ZR_EUNSPEC;
    }
    const char* format =
        rc == 0 ? "[%p] DB-INSERT: f_fileid='%s' f_ftype=%u f_parentid='%s' f_mtype='%s' "
                  "f_name='%s' f_path='%s' f_creation=%lld f_tnstamp=%lld f_ownerid='%s' "
                  "f_dbctime=%lld f_dbmtime=%lld f_modtime=%lld f_dbsize=%lld\n"
                : "[%p] DB-INSERT FAILED: f_fileid='%s' f_ftype=%u f_parentid='%s' f_mtype='%s' "
                  "f_name='%s' f_path='%s' f_creation=%lld f_tnstamp=%lld f_ownerid='%s' "
                  "f_dbctime=%lld f_dbmtime=%lld f_modtime=%lld f_dbsize=%lld\n";
    zrlog__print(kTag, ZRLOG_VERBOSE, format, static_cast<void*>(this), str(id_), unsigned(type_),
                 parentId ? parentId : "", mime, str(name_), path_.c_str(),
                 static_cast<long long>(ctime_), 0LL, hasOwner ? ownerId : "",
                 static_cast<long long>(now), static_cast<long long>(now),
                 static_cast<long long>(mtime), static_cast<long long>(stat_.size));
    if (rc != 0) return ZR_EUNSPEC;
    loaded_ = true;
    // Until the transaction ends, no other writer changes the row behind this record.
    storedWithoutTime_ = sqlite3_txn_state(conn.get(), "main") == SQLITE_TXN_WRITE;
    tnstamp_ = mdstamp_ = xcstamp_ = origtime_ = 0;
    // Clears all bits, while modified_ keeps its own. The modified time and size noted by
    // refreshStat are therefore not written a second time: commitChanges takes those two columns
    // only when they are present.
    present_ = 0;
    // The record holds what the row now holds.
    if (*mime && !*str(mimeType_)) mimeType_.set(mime);
    if (hasOwner) {
        ownerId_.set(ownerId);
        present_ |= KTVFSFSDB_COL_OWNERID;
    }
    // Reached only for a new row, so an object met twice is counted once.
    changeParentChildCount(parent, +1);
    return 0;
}

namespace {
// Whether the last record that tried its insert before loading (on this thread) was new: then
// the next one tries so too. A scan of new files saves the look for a row before each insert; a
// scan of known files keeps looking first, and tries no insert until it meets a new file.
thread_local bool t_insertFirst = false;

// Whether the thread's connection has a write transaction open: only there is an insert tried
// before the load, as elsewhere the try would take the write lock for what is most often a read.
bool inWriteTransaction(KTVFSFSDB* db) {
    KTVFSFSDBConn conn(db, "KTVFSFSDBMetadata::insertBeforeLoad");
    return conn && sqlite3_txn_state(conn.get(), "main") == SQLITE_TXN_WRITE;
}
}  // namespace

// insertRow binds type, creation time and size from the record, so these are set from the stat
// beforehand. If no row was made they are all put back, and the caller can load the existing row
// as though nothing had been tried.
int KTVFSFSDBMetadata::insertWithStat(const KTFile_stat_s* stat, KTVFSFSDBMetadata* parent,
                                      const char* ownerId, const char* mimeType, InsertMode mode,
                                      bool folderByStatus) {
    // The record as the insert after a failed load finds it; put back unless the row was made.
    const uint32_t present = present_, modified = modified_;
    const int64_t modtime = modtime_, dbsize = dbsize_, ctime = ctime_;
    const int32_t type = type_;
    const KTFile_stat_s held = stat_;
    refreshStat(stat);
    // Only newByIDFrom has to learn from the stat that it met a folder; newByPath gets the type
    // from its caller.
    if (folderByStatus && (stat_.mode & KTFILE_MODE_DIR)) type_ = KTVFSFSDB_TYPE_FOLDER;
    // A new row starts with the file's modified time as its creation time; applyCreateProperties
    // may replace it later.
    ctime_ = getModifiedTime();
    const int rc = insertRow(parent, ownerId, getModifiedTime(), mimeType, mode);
    if (rc != 0) {
        present_ = present;
        modified_ = modified;
        modtime_ = modtime;
        dbsize_ = dbsize;
        ctime_ = ctime;
        type_ = type;
        stat_ = held;
    }
    return rc;
}

int KTVFSFSDBMetadata::insertBeforeLoad(const KTFile_stat_s* stat, const char* ownerId) {
    // The test for a transaction comes last, since it has to take a connection. ZR_EINVAL means
    // nothing was tried, and the caller loads the row as usual.
    if (!stat || !hasPath_ || !t_insertFirst || !inWriteTransaction(db_.get())) return ZR_EINVAL;
    const int rc =
        insertWithStat(stat, nullptr, ownerId, zrmime__typeForPath(str(name_)), kIfNew, true);
    // The row holds the status just taken: nothing of it is left for the commit to write.
    if (rc == 0) modified_ &= ~(KTVFSFSDB_COL_MODTIME | KTVFSFSDB_COL_DBSIZE);
    return rc;
}

int KTVFSFSDBMetadata::insertBeforeLoadAt(const KTFile_stat_s* stat, KTVFSFSDBMetadata* parent,
                                          const char* ownerId) {
    // The insert that follows a load finding no row, with what it writes left to the commit.
    if (!stat || !hasPath_ || !inWriteTransaction(db_.get())) return ZR_EINVAL;
    // Unlike insertBeforeLoad it does not look at t_insertFirst: each create inside a transaction
    // tries its insert first.
    return insertWithStat(stat, parent, ownerId, "", kTried, false);
}

// A file that reaches the share by any way but a scan (copied in and then listed or looked up,
// made by a client) is first met here: no scan would otherwise ever give it its work.
void KTVFSFSDBMetadata::queueRecordedWork() {
    IKTVFSFSDBHooks* hooks = db_->getHooks();
    // Objects met while a scan runs on this thread are left out, because the scan gives them their
    // work. Folders, derived resources and read-only shares get none.
    if (!hooks || db_->isReadOnly() || !isRegularObject() || type_ != KTVFSFSDB_TYPE_FILE ||
        KTVFSFSDBScanRows::current(db_.get()))
        return;
    const int tasks = hooks->getAutoTaskFlags(db_.get(), this);
    if (!tasks) return;
    zrlog__print(kTag, ZRLOG_VERBOSE, "Recorded '%s' -- Background tasks specified: 0x%x\n",
                 str(id_), unsigned(tasks));
    // Goes without the user flags of kTaskFlags: nobody asked for this work, so it must not
    // displace what a user did ask for.
    hooks->addFileTasks(db_.get(), this, unsigned(tasks) | KTVFSBGXCODE_KEEP);
}

// One more or one fewer child in the parent's row; the parent record in memory stays as it is,
// and the recount corrects what drifts.
void KTVFSFSDBMetadata::changeParentChildCount(KTVFSFSDBMetadata* parent, int delta) {
    // The root has to be excluded by its id. getParentID would answer "0" for it, and the root
    // would be counted as its own child.
    const char* parentId =
        parent ? parent->getID() : (strcmp(str(id_), "0") == 0 ? nullptr : getParentID());
    if (!parentId || !parentId[0]) return;
    // During a scan one UPDATE per file would rewrite the same folder row again and again, so the
    // change is only added up here.
    if (KTVFSFSDBScanRows* scan = KTVFSFSDBScanRows::current(db_.get())) {
        scan->addChild(parentId, delta);
        return;
    }
    static const char kHolder[] = "KTVFSFSDBMetadata::changeParentChildCount";
    // Outside a scan only the sign of delta matters; callers pass +1 or -1. The addition happens
    // in SQL, so no earlier read of the count can be out of date.
    const char* sql = delta > 0 ? "UPDATE vfs_files SET f_childcount=f_childcount+1, f_dbmtime=? "
                                  "WHERE f_fileid=?"
                                : "UPDATE vfs_files SET f_childcount=f_childcount-1, f_dbmtime=? "
                                  "WHERE f_fileid=?";
    KTVFSFSDBConn conn(db_.get(), kHolder);
    KTVFSFSDBCachedStmt stmt;
    // A failure is logged and not reported: the insert or delete that led here stands without it.
    int rc = ZR_EUNSPEC;
    if (conn && db_->dbPrepareCached_(kHolder, conn.get(), sql, &stmt) == 0) {
        sqlite3_bind_int64(stmt.get(), 1, zrtime__getTimeMs());
        sqlite3_bind_text(stmt.get(), 2, parentId, -1, SQLITE_TRANSIENT);
        rc = db_->dbStepStmt_(kHolder, stmt.get(), true, conn.get());
    }
    zrlog__print(
        kTag, ZRLOG_VERBOSE,
        rc == 0 ? "DB-UPDATE: [%s] [%s] [%lld]: %s\n" : "DB-UPDATE FAILED: [%s] [%s] [%lld]: %s\n",
        parentId, path_.c_str(), static_cast<long long>(ctime_), sql);
}

namespace {
// The innermost scan scope of this thread; the outer ones are reached through outer_.
thread_local KTVFSFSDBScanRows* t_scanRows = nullptr;
}  // namespace

// Puts itself on top of the thread's chain of scopes. Scopes must therefore end on the thread that
// made them and in reverse order, as local variables do.
KTVFSFSDBScanRows::KTVFSFSDBScanRows(KTVFSFSDB* db, bool noDerivedFiles)
    : db_(db), noDerivedFiles_(noDerivedFiles), outer_(t_scanRows) {
    t_scanRows = this;
}

// Takes the scope off the chain and nothing more: counts not flushed by then are dropped.
KTVFSFSDBScanRows::~KTVFSFSDBScanRows() {
    t_scanRows = outer_;
}

KTVFSFSDBScanRows* KTVFSFSDBScanRows::current(const KTVFSFSDB* db) {
    // Scopes for different shares can be nested, so the search passes those of other databases on
    // its way outward.
    for (KTVFSFSDBScanRows* scope = t_scanRows; scope; scope = scope->outer_)
        if (scope->db_ == db) return scope;
    return nullptr;
}

void KTVFSFSDBScanRows::addChild(const char* parentId, int delta) {
    // The parent of the last row is most often the parent of this one.
    for (auto it = counts_.rbegin(); it != counts_.rend(); ++it) {
        if (it->first == parentId) {
            it->second += delta;
            return;
        }
    }
    // A plain list searched from its end. Three files added and one removed under the same parent
    // leave one entry of +2, and thus one UPDATE.
    counts_.emplace_back(parentId, delta);
}

// Writes the gathered counts through the caller's connection, so they belong to whatever
// transaction is open on it. The statement is prepared only when there is something to write.
int KTVFSFSDBScanRows::flush(sqlite3* conn) {
    static const char kHolder[] = "KTVFSFSDBScanRows::flush";
    int rc = 0;
    KTVFSFSDBCachedStmt stmt;
    if (!counts_.empty() &&
        db_->dbPrepareCached_(kHolder, conn,
                              "UPDATE vfs_files SET f_childcount=f_childcount+?, f_dbmtime=? "
                              "WHERE f_fileid=?",
                              &stmt) != 0)
        rc = ZR_EUNSPEC;
    const int64_t now = zrtime__getTimeMs();
    for (const auto& [parentId, delta] : counts_) {
        // After the first failure the remaining entries are passed over, and that failure is
        // returned. Sums that came out as 0 need no write.
        if (rc != 0 || delta == 0) continue;
        sqlite3_bind_int(stmt.get(), 1, delta);
        sqlite3_bind_int64(stmt.get(), 2, now);
        // Bound without a copy: the entry in counts_ outlives the step. The statement is reset
        // after each round, as SQLite refuses to bind to one that is still in use.
        sqlite3_bind_text(stmt.get(), 3, parentId.c_str(), int(parentId.size()), SQLITE_STATIC);
        rc = db_->dbStepStmt_(kHolder, stmt.get(), true, conn);
        sqlite3_reset(stmt.get());
    }
    // Emptied after a failure as well, so that a later flush cannot add the same changes twice.
    counts_.clear();
    return rc;
}

// ---- Commit ----

int KTVFSFSDBMetadata::commitChanges(int) {
    // Writes only what changed: with the tnstamp and origin bits set the statement reads "UPDATE
    // vfs_files SET f_tnstamp=?, f_origin=?, f_dbmtime=? WHERE f_fileid=?". A record without
    // changes returns before any transaction is opened.
    bool propertiesModified = false;
    for (const auto& entry : properties_) propertiesModified |= entry.second.modified;
    if (modified_ == 0 && !propertiesModified) return 0;

    std::string sql = "UPDATE vfs_files SET ";
    std::vector<std::string> values;  // bound in order; a null marks SQL NULL
    std::vector<bool> isNull;
    unsigned tasks = 0;
    bool wanted = zrlog__wanted(ZRLOG_VERBOSE);
    void* self = static_cast<void*>(this);
    // The value is made only for a column the commit writes: most commits write two or three.
    auto add = [&](uint32_t bit, const char* column, const char* label, bool always,
                   bool onlyWhenPresent, auto value) {
        if (!(modified_ & bit)) return;
        // Creation time and type count as present in any case, as they have no bit to go by. For
        // the others a missing bit means SQL NULL, or, with onlyWhenPresent, that the column is
        // left out of the statement.
        bool present = always || (present_ & bit);
        if (onlyWhenPresent && !present) return;
        sql += values.empty() ? "" : ", ";
        sql += column;
        sql += "=?";
        // A NULL also takes up a place, with an empty text, so that values and isNull have the
        // same index and match the placeholders.
        values.push_back(present ? std::string(value()) : "");
        isNull.push_back(!present);
        if (wanted) {
            if (present) {
                zrlog__print(kTag, ZRLOG_VERBOSE, "[%p]   %s: %s\n", self, label,
                             values.back().c_str());
            } else {
                zrlog__print(kTag, ZRLOG_VERBOSE, "[%p]   %s: NULL\n", self, label);
            }
        }
    };
    auto i64 = [](int64_t n) { return std::to_string(static_cast<long long>(n)); };
    auto dbl = [](double d) {
        char buf[64];
        // Six decimals of a degree are about a tenth of a metre.
        snprintf(buf, sizeof buf, "%lf", d);
        return std::string(buf);
    };
    add(KTVFSFSDB_COL_CREATION, "f_creation", "CREATION", true, false, [&] { return i64(ctime_); });
    add(KTVFSFSDB_COL_MTYPE, "f_mtype", "MIME", true, false, [&] { return str(mimeType_); });
    add(KTVFSFSDB_COL_TNSTAMP, "f_tnstamp", "TNSTAMP", false, false, [&] { return i64(tnstamp_); });
    add(KTVFSFSDB_COL_MDSTAMP, "f_mdstamp", "MDSTAMP", false, false, [&] { return i64(mdstamp_); });
    add(KTVFSFSDB_COL_XCSTAMP, "f_xcstamp", "XCSTAMP", false, false, [&] { return i64(xcstamp_); });
    add(KTVFSFSDB_COL_STREAMTYPE, "f_streamtype", "STREAMTYPE", false, false,
        [&] { return std::to_string(streamtype_); });
    add(KTVFSFSDB_COL_ORIGTIME, "f_origtime", "ORIGTIME", false, false,
        [&] { return i64(origtime_); });
    add(KTVFSFSDB_COL_ORIGIN, "f_origin", "ORIGIN", false, false, [&] { return str(origin_); });
    add(KTVFSFSDB_COL_LATITUDE, "f_latitude", "LATITUDE", false, false,
        [&] { return dbl(latitude_); });
    add(KTVFSFSDB_COL_LONGITUDE, "f_longitude", "LONGITUDE", false, false,
        [&] { return dbl(longitude_); });
    add(KTVFSFSDB_COL_OWNERID, "f_ownerid", "OWNERID", false, false, [&] { return str(ownerId_); });
    add(KTVFSFSDB_COL_DESCRIPTION, "f_description", "DESCRIPTION", false, false,
        [&] { return str(description_); });
    add(KTVFSFSDB_COL_PRIVATE, "f_private", "PRIVATE", false, true,
        [&] { return std::to_string(private_); });
    add(KTVFSFSDB_COL_FAVORITE, "f_favorite", "FAVORITE", false, true,
        [&] { return std::to_string(favorite_); });
    add(KTVFSFSDB_COL_IMPORTANCE, "f_importance", "IMPORTANCE", false, true,
        [&] { return std::to_string(importance_); });
    add(KTVFSFSDB_COL_CHILDCOUNT, "f_childcount", "CHILDCOUNT", false, true,
        [&] { return std::to_string(childCount_); });
    add(KTVFSFSDB_COL_MODTIME, "f_modtime", "MODTIME", false, true, [&] { return i64(modtime_); });
    add(KTVFSFSDB_COL_DBFLAGS, "f_dbflags", "DBFLAGS", false, true, [&] { return i64(dbflags_); });
    add(KTVFSFSDB_COL_DBSIZE, "f_dbsize", "DBSIZE", false, true, [&] { return i64(dbsize_); });
    add(KTVFSFSDB_COL_LREF, "f_lref", "LREF", false, false, [&] { return lref_; });

    // The columns written with a value. Taken now, because modified_ is cleared further down while
    // the date folder and the origin record still ask for it.
    uint32_t due = modified_ & present_;
    // A stamp set to 0 is a request for the work: setting "tnstamp" to 0 queues a thumbnail. A
    // stamp set to NULL queues nothing, since its present bit is missing.
    if ((due & KTVFSFSDB_COL_TNSTAMP) && tnstamp_ == 0) tasks |= KTVFSBGXCODE_THUMBNAIL;
    if ((due & KTVFSFSDB_COL_MDSTAMP) && mdstamp_ == 0) tasks |= KTVFSBGXCODE_METADATA;

    // The row, its properties and the date-folder counts it moves go in one transaction (one
    // sync of the log), unless the caller has one open.
    KTVFSFSDBWrite txn(db_.get(), kCommit);
    // Either column can move the object from one date folder to another: the time chooses the
    // folder, and the type has a part in whether it is counted at all.
    const bool dated = (modified_ & (KTVFSFSDB_COL_ORIGTIME | KTVFSFSDB_COL_MTYPE)) != 0;
    // Must be read before the UPDATE, since the stored row is the only place that still knows the
    // old folder.
    const std::string wasMember =
        dated && !storedWithoutTime_ ? KTVFSFSDB__storedDateMember(db_.get(), str(id_)) : "";
    storedWithoutTime_ = false;
    // Kept so that the bits can come back if the transaction fails after modified_ was cleared.
    const uint32_t toWrite = modified_;
    int result = 0;
    // When only properties changed there is no column to set, and the row with its f_dbmtime stays
    // as it is.
    if (!values.empty()) {
        sql += ", f_dbmtime=? WHERE f_fileid=?";
        zrlog__print(kTag, ZRLOG_VERBOSE, "[%p] UPDATE: '%s' 0x%x:\n", self, str(id_), modified_);
        KTVFSFSDBConn conn(db_.get(), kCommit);
        KTVFSFSDBCachedStmt stmt;
        if (!conn || db_->dbPrepareCached_(kCommit, conn.get(), sql.c_str(), &stmt) != 0) {
            result = ZR_EUNSPEC;
        } else {
            // Counts on past the values: the last two placeholders are the write time and the id.
            int index = 1;
            for (size_t i = 0; i < values.size(); ++i, ++index) {
                if (isNull[i]) {
                    sqlite3_bind_null(stmt.get(), index);
                } else {
                    sqlite3_bind_text(stmt.get(), index, values[i].c_str(), -1, SQLITE_TRANSIENT);
                }
            }
            sqlite3_bind_int64(stmt.get(), index++, zrtime__getTimeMs());
            sqlite3_bind_text(stmt.get(), index, str(id_), -1, SQLITE_TRANSIENT);
            result = sqlite3_step(stmt.get()) == SQLITE_DONE ? 0 : ZR_EUNSPEC;
            if (result != 0) db_->dbLogError_(conn.get(), kCommit, sql.c_str());
            zrlog__print(kTag, ZRLOG_VERBOSE,
                         result == 0 ? "DB-UPDATE: [%s] [%s] [%lld]: %s\n"
                                     : "DB-UPDATE FAILED: [%s] [%s] [%lld]: %s\n",
                         str(id_), path_.c_str(), static_cast<long long>(ctime_), sql.c_str());
            // The origin's record is made on the same connection, so it stands or falls with this
            // transaction. The hashed id is worked out here for the log alone.
            if (result == 0 && (due & KTVFSFSDB_COL_ORIGIN) && !!*str(origin_)) {
                char originId[KTVFSFSDB_ID_SIZE];
                KTVFSFSDBMetadata__makeOriginID(str(origin_), originId, sizeof originId);
                zrlog__print(kTag, ZRLOG_VERBOSE, "[%p]   HASHED ORIGIN ID: '%s'\n", self,
                             originId);
                db_->ensureOriginRecord(conn.get(), str(origin_));
            }
        }
    }
    // Property rows are written whatever the UPDATE gave; a failed one fails the commit.
    if (commitProperties() != 0) result = ZR_EUNSPEC;
    if (result == 0) {
        // Cleared only after the row and all properties went through. On a failure the bits stay,
        // and the next commit writes the columns again.
        modified_ = 0;
        IKTVFSFSDBHooks* hooks = db_->getHooks();
        if (tasks && hooks) hooks->addFileTasks(db_.get(), this, tasks | kTaskFlags);
        // Counted before the filing: a month folder the filing makes is counted whole.
        if (dated) {
            KTVFSFSDB__moveDateMember(
                db_.get(), wasMember,
                KTVFSFSDB__dateMember(type_, str(mimeType_), str(name_),
                                      (present_ & KTVFSFSDB_COL_ORIGTIME) != 0, origtime_));
        }
        // Files the object under its new time, but only when the commit wrote one; a time set to
        // NULL is merely taken out of the counts above.
        if (due & KTVFSFSDB_COL_ORIGTIME) updateDateFolder(origtime_, false, -1);
    }
    if (txn.commit() != 0) {
        modified_ |= toWrite;  // nothing of it was kept
        result = ZR_EUNSPEC;
    }
    return result;
}

// Returns ZR_ENOENT whether or not it removed the row, so that a caller can pass the result on as
// the answer for an object without a file.
int KTVFSFSDBMetadata::purge() {
    static const char kHolder[] = "KTVFSFSDBMetadata::purge";
    // Decided again under the write lock, under which a move renames its file and rewrites its
    // rows together: a row read before a move committed now has its new id, and is not purged
    // (nor the derived files its move has yet to carry over).
    KTVFSFSDBWrite conn(db_.get(), kHolder);
    // Without a write transaction, its own or one already open, the checks below could be outdated
    // before the delete, so nothing is purged.
    if (!conn || (!conn.own() && sqlite3_get_autocommit(conn.get()))) return ZR_ENOENT;
    bool lost = false;
    {
        KTVFSFSDBCachedStmt stmt;
        if (db_->dbPrepareCached_(kHolder, conn.get(),
                                  "SELECT f_path FROM vfs_files WHERE f_fileid=?", &stmt) == 0) {
            sqlite3_bind_text(stmt.get(), 1, str(id_), -1, SQLITE_TRANSIENT);
            // Three things must hold at this moment: the row still exists, it still names this
            // path, and there is no file at the path. The block gives the statement back before
            // the row is deleted.
            lost = sqlite3_step(stmt.get()) == SQLITE_ROW && text(stmt.get(), 0) == path_ &&
                   db_->osStat(path_.c_str(), nullptr) != 0;
        }
    }
    // When the whole share is missing, an unmounted disk for instance, every file seems gone.
    // Without this test each lookup would delete a row that is needed again later.
    if (lost && !db_->isRootPresent()) {
        zrlog__print(kTag, ZRLOG_VERBOSE, "[%p] '%s': shared folder missing, row kept ('%s')\n",
                     static_cast<void*>(this), str(id_), path_.c_str());
        lost = false;
    }
    if (lost) {
        db_->forgetOpen(path_.c_str());
        zrlog__print(kTag, ZRLOG_WARNING,
                     "[%p] LOAD FAILED: '%s': File in DB but not on FS, purging ('%s')",
                     static_cast<void*>(this), str(id_), path_.c_str());
        deleteMetadataImpl(0, true);
    }
    conn.commit();
    return ZR_ENOENT;
}

// ---- Construction ----

int KTVFSFSDBMetadata__newByPath(KTVFSFSDBMetadata** out, KTVFSFSDB* db, const char* name,
                                 KTVFSFSDBMetadata* parent, const char* id, const char* path,
                                 int type, const char* ownerId, IKTMap* properties) {
    // Makes the record for an object being created or looked up by its path, or a new one without
    // a path. Once both arguments are given, out holds a record and the result is 0, even if the
    // insert failed or the row was purged.
    if (!out || !db) return ZR_EINVAL;
    auto* record = new KTVFSFSDBMetadata(db);
    *out = record;
    record->type_ = type;
    record->setPath(path);
    if (record->hasPath_) {
        // A given id is taken as it stands; otherwise it follows from the path, so that the same
        // path leads to the same row each time.
        if (id && id[0]) {
            record->id_.set(id);
        } else {
            char buf[KTVFSFSDB_ID_SIZE];
            char scratch[KTVFSFSDB_CNAME_SIZE];
            KTVFSFSDBMetadata__getIDFromPath(path, nullptr, db->getFlags(), buf, sizeof buf,
                                             scratch, sizeof scratch);
            record->id_.set(buf);
        }
        const char* slash = strrchr(path, '/');
        record->name_.set(slash ? slash + 1 : path);
    } else {
        if (id && id[0]) {
            record->id_.set(id);
        } else {
            char buf[KTVFSFSDB_ID_SIZE];
            // Nothing about an object without a path could give the same id twice, so it gets a
            // random one and can be found again only by that id.
            KTVFSFSDBMetadata__makeRandomID(buf, sizeof buf);
            record->id_.set(buf);
        }
        record->name_.set(name ? name : "");
    }
    // A new path in an open write transaction (a create) tries its row first, which the key
    // refuses when the path has one already; only then is the row read.
    KTFile_stat_s st;
    // One stat serves both the early insert and the refresh below.
    const bool seen = record->hasPath_ && db->osStat(path, &st) == 0;
    const bool made = seen && record->insertBeforeLoadAt(&st, parent, ownerId) == 0;
    // A row just made is treated like a row not found, which leads into the branch for new objects
    // without a read.
    const int loaded = made ? ZR_ENOENT : db->dbLazyLoadFile(record);
    // A row whose file is gone is purged. With no row the missing file is no obstacle: the object
    // is recorded all the same.
    if (!made && record->hasPath_ && record->refreshStat(seen ? &st : nullptr) == ZR_ENOENT &&
        record->loaded_) {
        record->purge();
        return 0;
    }
    bool recorded = made;
    if (loaded != 0) {
        if (!made) {
            record->ctime_ = record->getModifiedTime();
            // As below: a row another connection recorded meanwhile is the object's row.
            recorded = record->insertDBRecord(parent, ownerId, record->getModifiedTime(), "") == 0;
        }
        // When the insert failed but a row can be read now, someone else recorded the object. The
        // creation properties still apply to it, but no second created event is posted.
        bool adopted = !recorded && db->dbLazyLoadFile(record) == 0;
        record->applyCreateProperties(properties);
        if (!adopted) record->postEvent(KTVFSEVENT_CREATED);
    }
    // Comes before the commit, so that whatever it changes in the record is written along with the
    // rest.
    record->updateTN(KTVFSFSDB_TN_REFRESH, nullptr);
    record->commitChanges();
    // Only the call that made the row queues the work, and only once the properties are stored.
    if (recorded) record->queueRecordedWork();
    record->loadLinkedFile();
    if (!*str(record->id_) || !*str(record->name_)) {
        zrlog__print(kTag, ZRLOG_WARNING, "[%p] empty id '%s' or name '%s'\n",
                     static_cast<void*>(record), str(record->id_), str(record->name_));
    }
    return 0;
}

int KTVFSFSDBMetadata__newByID(KTVFSFSDBMetadata** out, KTVFSFSDB* db, const char* id,
                               const char* path, const KTFile_stat_s* stat, const char* ownerId,
                               sqlite3_stmt* row, IKTMap* properties, int* result,
                               bool keepIfMissing) {
    // Wraps the statement so that it reads like a kept row. Without a statement a null pointer
    // goes on instead, and the record looks for its row itself.
    const StmtColumns columns{row};
    return KTVFSFSDBMetadata::newByIDFrom(out, db, id, path, stat, ownerId,
                                          row ? &columns : nullptr, properties, result,
                                          keepIfMissing, nullptr);
}

int KTVFSFSDBMetadata__newByRow(KTVFSFSDBMetadata** out, KTVFSFSDB* db,
                                std::shared_ptr<const KTVFSFSDBRow> row, int* result) {
    // Taken before the move empties the shared pointer. The row itself lives on, since the record
    // keeps it in row_.
    const KTVFSFSDBRow* copied = row.get();
    return KTVFSFSDBMetadata::newByIDFrom(out, db, nullptr, nullptr, nullptr, nullptr, copied,
                                          nullptr, result, false, std::move(row));
}

int KTVFSFSDBMetadata__newByPathRow(KTVFSFSDBMetadata** out, KTVFSFSDB* db, const char* path,
                                    const char* id, const char* parentId,
                                    std::shared_ptr<const KTVFSFSDBRow> row,
                                    const KTFile_stat_s* stat, int* result) {
    const KTVFSFSDBRow* copied = row.get();
    // A given id leaves the folder's id to be made from the path when asked for: the caller's
    // takes its place first.
    int rc = KTVFSFSDBMetadata::newByIDFrom(out, db, id, path, stat, nullptr, copied, nullptr,
                                            result, false, std::move(row));
    KTVFSFSDBMetadata* record = out ? *out : nullptr;
    // Steps in only when nothing has set the parent yet. A given id means the path was never
    // hashed, so the parent's id would otherwise have to be made from the path later.
    if (record && id && *id && parentId && *parentId && !*str(record->parentId_)) {
        // The kept row's own parent id, when it is the same, is held without a copy.
        const char* rowParent = record->row_ ? record->row_->text(2) : nullptr;
        if (rowParent && strcmp(rowParent, parentId) == 0) {
            record->parentId_.borrow(rowParent);
        } else {
            record->parentId_.set(parentId);
        }
    }
    return rc;
}

// The common way of newByID, newByRow and newByPathRow: path and name, id, row by load or insert,
// stat, creation properties, commit. The returned code is the same as in result: 0, an insert's
// error or ZR_ENOENT from purge. Once out and db are given, out is set even when an error is
// returned.
template <class Row>
int KTVFSFSDBMetadata::newByIDFrom(KTVFSFSDBMetadata** out, KTVFSFSDB* db, const char* id,
                                   const char* path, const KTFile_stat_s* stat, const char* ownerId,
                                   const Row* row, IKTMap* properties, int* result,
                                   bool keepIfMissing,
                                   std::shared_ptr<const KTVFSFSDBRow> keptRow) {
    int ignored = 0;
    if (!result) result = &ignored;
    *result = 0;
    if (!out || !db) return *result = ZR_EINVAL;
    auto* record = new KTVFSFSDBMetadata(db);
    *out = record;
    // Stored before any text is borrowed from it: the record's share in the row is what keeps
    // those texts alive.
    record->row_ = std::move(keptRow);
    // The kept row's own texts stand for a path and an id equal to them: a listed record then
    // copies none of its texts.
    const char* rowPath = record->row_ && path ? record->row_->text(5) : nullptr;
    if (rowPath && strcmp(rowPath, path) != 0) rowPath = nullptr;
    record->setPath(rowPath ? rowPath : path, rowPath != nullptr);
    if (record->hasPath_) {
        const char* slash = strrchr(path, '/');
        const char* name = slash ? slash + 1 : path;
        if (rowPath) {
            // The name is the tail of the path, so it is borrowed from the same place in the row's
            // equal path: for "a/b.mp3" the offset is 2.
            record->name_.borrow(rowPath + (name - path));
        } else {
            record->name_.set(name);
        }
    }
    const char* rowId = record->row_ && id ? record->row_->text(0) : nullptr;
    // Only an equal id is borrowed. A differing one is copied, and loadRowFrom then keeps it in
    // place of the row's.
    if (id && id[0] && rowId && strcmp(rowId, id) == 0) {
        record->id_.borrow(rowId);
    } else if (id && id[0]) {
        record->id_.set(id);
    } else if (record->hasPath_) {
        // Behind the six bytes of the prefix the name is the id itself, so nothing is hashed. Path
        // and name are dropped, since those of the marker are not the object's own.
        if (strncmp(str(record->name_), KTVFSFSDB_PREFIX_MARKER, 6) == 0) {
            // A music index marker names the object with that id, which has no path.
            record->id_.set(str(record->name_) + 6);
            record->setPath(nullptr);
            record->name_.set(nullptr);  // the object's own name comes with its row
        } else {
            // The folder's id comes on the way to the path's own; getParentID would make it
            // again from the same components.
            char buf[KTVFSFSDB_ID_SIZE];
            char folder[KTVFSFSDB_ID_SIZE];
            char scratch[KTVFSFSDB_CNAME_SIZE];
            // Asked first, because for paths ending in an empty name or "." the id met on the way
            // is not the one getParentID would make.
            const bool withFolder = folderIdOnTheWay(record->path_.view());
            if (idFromPath(path, nullptr, db->getFlags(), buf, sizeof buf, scratch, sizeof scratch,
                           withFolder ? folder : nullptr, sizeof folder) == 0 &&
                withFolder) {
                record->parentId_.set(folder);
            }
            record->id_.set(buf);
        }
    }
    // Derived resources have no row to look for or insert: they skip load, insert and the
    // thumbnail check, and get their type from the kind of id.
    bool resource = KTVFSFSDBMetadata__resourceKind(str(record->id_)) != 0;
    bool insert = false;
    bool adopted = false;
    // 0: the row was made before any load (a new path with its stat, inside a write
    // transaction); the look for it is then left out.
    int early = row || resource ? ZR_EINVAL : record->insertBeforeLoad(stat, ownerId);
    if (row) {
        record->loadRowFrom(*row);
    } else if (!resource && early != 0) {
        // Remembers that no row was found. The insert waits until the stat below has supplied
        // type, times and size.
        insert = db->dbLazyLoadFile(record) != 0;
    }
    if (early == 0) {
        // Stat and row are in place already.
    } else if (stat) {
        // A given stat is believed: the file is not looked at again, and the record cannot be
        // purged on this way.
        record->refreshStat(stat);
    } else if (record->hasPath_ && !(row && keepIfMissing)) {
        // Only a loaded row can be purged; a path with neither file nor row goes on to the insert.
        // With keepIfMissing, a row handed in is not checked against the file at all.
        if (record->refreshStat(nullptr) == ZR_ENOENT && record->loaded_) {
            return *result = record->purge();
        }
    }
    if (insert) {
        // No caller passes a type on this way, so the stat decides between file and folder. The
        // insert writes the type, which is why it is settled first.
        if (record->stat_.mode & KTFILE_MODE_DIR) record->type_ = KTVFSFSDB_TYPE_FOLDER;
        record->ctime_ = record->getModifiedTime();
        *result = record->insertDBRecord(nullptr, ownerId, record->getModifiedTime(),
                                         zrmime__typeForPath(str(record->name_)));
        // Another connection may have recorded the object between the read and the insert (the
        // scan's open batch, whose commit the insert waited for): that row is the object's row.
        adopted = *result != 0 && db->dbLazyLoadFile(record) == 0;
        // The failed insert is forgiven, as the object has its row. adopted stays set, so this
        // call posts no created event and queues no work.
        if (adopted) *result = 0;
    }
    if (insert || early == 0) {
        record->applyCreateProperties(properties);
        if (!adopted) record->postEvent(KTVFSEVENT_CREATED);
    }
    // The next record with a stat tries its insert first when this one was new.
    if (stat && !row && !resource) t_insertFirst = insert || early == 0;
    if (!resource) {
        record->updateTN(KTVFSFSDB_TN_REFRESH, nullptr);
    } else {
        record->mimeType_.set(
            KTVFSFSDBMetadata__resourceKind(str(record->id_)) == 4 ? "video/mp4" : "image/jpeg");
    }
    record->commitChanges();
    // The work is queued by the call that made the row, early or late, and not for one that was
    // loaded or adopted.
    if ((insert && *result == 0 && !adopted) || early == 0) record->queueRecordedWork();
    record->loadLinkedFile();
    if (!*str(record->id_) || !*str(record->name_) || !record->hasPath_) {
        zrlog__print(kTag, ZRLOG_VERBOSE3, "[%p] record '%s' name '%s' path '%s'\n",
                     static_cast<void*>(record), str(record->id_), str(record->name_),
                     record->path_.c_str());
    }
    return *result;
}
