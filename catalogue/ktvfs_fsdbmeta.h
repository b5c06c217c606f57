// ktvfs_fsdbmeta: the catalogue's object record (one file, folder or virtual object with its
//   row of vfs_files and its rows of vfs_property) and the file ids that name its objects.
// Threads: the id functions are pure and may run on any thread. A record has no lock: one thread
//   uses it at a time; its count may change on any thread.
// Ownership: the constructors hand out a record with one reference; it holds one on its
//   catalogue for life. Text answers are borrowed until the next call on the same record.
// Errors: 0 on success; -3 (ZR_ENOENT) an absent value or a purged object, -6 (ZR_EINVAL) a
//   value of the wrong type, -9 (ZR_EBUSY) no connection for an insert, -17 (ZR_EACCES) a
//   caller who does not own the object, -12 (ZR_ENOSPC) a scratch buffer too small for a
//   canonical name, -1 (ZR_EUNSPEC) a failed statement (logged).
// Why ids come from paths: the same path always yields the same id, so the catalogue can name
//   any path without a database lookup and a rebuilt catalogue gives every file its old id.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/ktobj.h"
#include "runtime/ktfile.h"
#include "vfs/ktvfsgeneric.h"

class KTVFSFSDB;
struct KTVFSBriefEntry;
class IKTIter;
class IKTMap;
struct KTSearchNode;
struct zrftw_s;
struct zrfile_stat_s;
class KTMap;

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
// always suffice). 0; -6 (ZR_EINVAL) for a null path or out; -12 (ZR_ENOSPC) for a scratch too
// small.
int KTVFSFSDBMetadata__getIDFromPath(const char* path, const char* startId, unsigned flags,
                                     char* out, size_t outSize, char* scratch, size_t scratchSize);

// "o." followed by the hashed id of the origin text's bytes, cut to size - 1 characters. 0;
// -6 (ZR_EINVAL) for a null origin or buffer.
int KTVFSFSDBMetadata__makeOriginID(const char* origin, char* buffer, size_t size);

// 22 characters of the id alphabet from 16 random bytes: the id of an object without a path.
// 0; -12 (ZR_ENOSPC) when size is below 23; -1 (ZR_EUNSPEC) when the random source fails.
int KTVFSFSDBMetadata__makeRandomID(char* buffer, size_t size);

// Which derived resource an id names by its prefix: 1 thumbnail ("XXJTN-"), 2 preview
// ("XXJPV-"), 4 streamnail ("XXJST-"), 0 none (also for null).
int KTVFSFSDBMetadata__resourceKind(const char* id);

// ---- Blocks a thread keeps for its next page ----

// The blocks of one size (a listed row, a record) a thread keeps for its next page: past the
// sizes malloc keeps per thread, each block took a lock of the heap's two arenas, which the
// request threads contend for, and a page makes and drops one of each per entry. A block dropped
// on another thread joins that thread's store; one dropped after its thread's store ended goes
// straight back to the heap. Each thread keeps at most 64 blocks of a size.
template <size_t Size>
class KTVFSFSDBKeptBlocks {
  public:
    // A kept block of Size bytes, or null (the caller takes one from the heap).
    static void* take() noexcept {
        if (t_gone) return nullptr;
        Store& kept = store();
        if (kept.blocks.empty()) return nullptr;
        void* block = kept.blocks.back();
        kept.blocks.pop_back();
        return block;
    }
    // Keeps a block of Size bytes; false when the store is full or gone (the caller frees it).
    // Never allocates: the store's room is reserved whole at its first block.
    static bool give(void* block) noexcept {
        if (t_gone) return false;
        Store& kept = store();
        if (kept.blocks.size() >= kKept) return false;
        if (kept.blocks.capacity() < kKept) {
            try {
                kept.blocks.reserve(kKept);
            } catch (const std::bad_alloc&) {
                return false;
            }
        }
        kept.blocks.push_back(block);
        return true;
    }

  private:
    static constexpr size_t kKept = 64;
    struct Store {
        std::vector<void*> blocks;
        ~Store() {
            t_gone = true;
            for (void* block : blocks) ::operator delete(block);
        }
    };
    static Store& store() {
        thread_local Store kept;
        return kept;
    }
    // Trivially destroyed, so still readable while the thread's other objects end.
    static inline thread_local bool t_gone = false;
};

// ---- A row kept apart from its statement ----

// One row of a statement copied out of it: every column as SQLite answered it (its type, and its
// value read as an integer, a real and a text), so that a record loaded from the copy equals one
// loaded from the statement. Immutable once captured; texts are borrowed for the row's life.
class KTVFSFSDBRow {
  public:
    KTVFSFSDBRow() = default;
    // The row's columns and texts may point into the row itself.
    KTVFSFSDBRow(const KTVFSFSDBRow&) = delete;
    KTVFSFSDBRow& operator=(const KTVFSFSDBRow&) = delete;

    // Copies every column of the row the statement stands on.
    void capture(sqlite3_stmt* stmt);
    int columnCount() const { return count_; }
    int type(int column) const { return columns_[column].type; }
    int64_t int64(int column) const { return columns_[column].integer; }
    double real(int column) const { return columns_[column].real; }
    // Null for SQL NULL.
    const char* text(int column) const {
        const int32_t at = columns_[column].textAt;
        return at < 0 ? nullptr : texts_ + at;
    }

  private:
    struct Column {
        int type = SQLITE_NULL;
        int32_t textAt = -1;  // offset into the texts, -1 for none
        int64_t integer = 0;
        double real = 0;
    };
    // A catalogue row (its 27 columns and their texts, numbers' digits included) fits in the
    // row itself, so a listed entry's row is one allocation of about the size its vectors took
    // (1 KiB with its shared count), where it was three. A wider or longer row spills into the
    // vectors.
    static constexpr int kInPlaceColumns = 27;
    static constexpr size_t kInPlaceText = 280;
    // Room for n more bytes of texts.
    void textRoom(size_t n) {
        if (textRoom_ - textUsed_ < n) growText(n);
    }
    void growText(size_t n);
    // Appends a text and its zero byte; the offset it starts at.
    int32_t addText(const char* text, size_t length) {
        textRoom(length + 1);
        const size_t at = textUsed_;
        memcpy(texts_ + at, text, length);
        texts_[at + length] = '\0';
        textUsed_ += length + 1;
        return int32_t(at);
    }

    int count_ = 0;
    Column* columns_ = inPlace_;
    char* texts_ = inPlaceText_;  // the texts, each ended by a zero byte
    size_t textUsed_ = 0, textRoom_ = kInPlaceText;
    Column inPlace_[kInPlaceColumns];
    std::vector<Column> moreColumns_;
    std::vector<char> moreText_;
    char inPlaceText_[kInPlaceText];
};

// ---- The object record ----

// Columns of a record: one bit each in its present flags (the value is known, not NULL) and its
// modified flags (the value must be written).
enum KTVFSFSDBColumn : uint32_t {
    KTVFSFSDB_COL_CREATION = 0x1,  // modified bit only
    KTVFSFSDB_COL_MTYPE = 0x2,     // modified bit only
    KTVFSFSDB_COL_TNSTAMP = 0x4,
    KTVFSFSDB_COL_ORIGTIME = 0x10,
    KTVFSFSDB_COL_MDSTAMP = 0x20,
    KTVFSFSDB_COL_XCSTAMP = 0x40,
    KTVFSFSDB_COL_STREAMTYPE = 0x80,
    KTVFSFSDB_COL_ORIGIN = 0x100,
    KTVFSFSDB_COL_LATITUDE = 0x200,
    KTVFSFSDB_COL_LONGITUDE = 0x400,
    KTVFSFSDB_COL_OWNERID = 0x800,
    KTVFSFSDB_COL_DBCTIME = 0x1000,
    KTVFSFSDB_COL_DBMTIME = 0x2000,
    KTVFSFSDB_COL_DESCRIPTION = 0x4000,
    KTVFSFSDB_COL_PRIVATE = 0x10000,
    KTVFSFSDB_COL_FAVORITE = 0x20000,
    KTVFSFSDB_COL_IMPORTANCE = 0x40000,
    KTVFSFSDB_COL_CHILDCOUNT = 0x80000,
    KTVFSFSDB_COL_MODTIME = 0x100000,
    KTVFSFSDB_COL_DBFLAGS = 0x200000,
    KTVFSFSDB_COL_DBSIZE = 0x400000,
    KTVFSFSDB_COL_LREF = 0x800000,
};

enum : uint32_t {
    KTVFSFSDB_CID_METADATA = 0x3803100Au,  // the class id by which catalogue code knows a record
    KTVFSFSDB_DBFLAG_TN = 1,               // f_dbflags: the thumbnail file exists
    KTVFSFSDB_DBFLAG_PV = 2,               // the preview
    KTVFSFSDB_DBFLAG_ST = 4,               // the streamnail
};

// Modes of KTVFSFSDBMetadata::updateTN.
enum {
    KTVFSFSDB_TN_REMOVE = 1,
    KTVFSFSDB_TN_REFRESH = 2,
    KTVFSFSDB_TN_RENAME = 3,
    KTVFSFSDB_TN_COPY = 4,
};

// A link to a link is followed this many times at most (a cycle of links ends there).
enum { KTVFSFSDB_LINK_DEPTH = 8 };

// Object types of f_type.
enum {
    KTVFSFSDB_TYPE_FILE = 0,
    KTVFSFSDB_TYPE_FOLDER = 1,
    KTVFSFSDB_TYPE_LINK = 3,
    KTVFSFSDB_TYPE_ORIGIN = 102
};

// The catalogue's own face of a record (interface id KTTYPE_IID_IKTVFSDBMETA): what catalogue
// code asks of a record beyond the file interface.
class IKTVFSDBMeta : public IKTObj {
  public:
    // Files the object again into the virtual folders that follow from its values.
    virtual int reindexVirtualFolders() = 0;
    // Removes the object (unless dbOnly: the file on disk first, folders recursively with flag
    // 0x1000000), its derived files and its row; its vfs_property rows stay for an object made
    // again at the same path. 0 or the disk removal's error.
    virtual int deleteMetadataImpl(unsigned flags, bool dbOnly) = 0;
    virtual int64_t getDBFlags() = 0;  // f_dbflags
    virtual int setDBFlags(int64_t flags) = 0;
};

// A record's reference on its catalogue, counted apart per slot of threads: a record is made
// and dropped for every download, and the catalogue's own count is a line every event loop would
// otherwise take from the others twice per request. Each slot holds one reference on the
// catalogue while its count is above zero. Requires: the taker holds the catalogue some other
// way meanwhile (it reached it through a reference), which keeps it alive while the slot's count
// passes through zero on another thread.
class KTVFSFSDBHold {
  public:
    explicit KTVFSFSDBHold(KTVFSFSDB* db);  // null holds nothing
    ~KTVFSFSDBHold();
    KTVFSFSDBHold(const KTVFSFSDBHold&) = delete;
    KTVFSFSDBHold& operator=(const KTVFSFSDBHold&) = delete;
    KTVFSFSDB* get() const { return db_; }
    KTVFSFSDB* operator->() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

  private:
    KTVFSFSDB* db_;
    int slot_ = -1;
};

// The record of one catalogued object: the VFS file base with everything the catalogue keeps in
// its database. getifc answers IKTObj, IKTMetadataFile and KTVFSFSDB_CID_METADATA with the
// object, IKTRPCSerializable (the record "file") and IKTVFSDBMeta with their faces, else
// -3 (ZR_ENOENT). The base's fields hold the values its getters answer; the present flags say which
// columns are known.
class KTVFSFSDBMetadata : public KTVFSMetadata, public IKTVFSDBMeta {
  public:
    int32_t upref() override { return KTVFSMetadata::upref(); }
    int32_t dnref() override { return KTVFSMetadata::dnref(); }
    int getifc(unsigned iid, void** out) override;

    // The catalogue of the record: referenced by the record from its making to its end.
    KTVFSFSDB* getCatalogue() const { return db_.get(); }
    // The path below the base folder, or null for objects without one.
    const char* getPath() const { return hasPath_ ? path_.c_str() : nullptr; }
    // Not a derived resource (thumbnail, preview, streamnail).
    bool isRegularObject() const { return KTVFSFSDBMetadata__resourceKind(id_.get()) == 0; }
    const KTFile_stat_s& getStat() const { return stat_; }
    // Forgets the modified time the record's making put on the file (see createdTimeMs_): for
    // a stream about to write the file through the record.
    void forgetCreatedTime() { createdTimeMs_ = INT64_MIN; }
    // The file on disk and the row, with derived files and side data.
    int deleteMetadata(unsigned flags) override { return deleteMetadataImpl(flags, false); }
    // ---- Derived files, streams, links, the record "file" and deletion (ktvfs_fsdbres.cpp) ----
    // Opens the content (kind 0) or a derived resource (1 thumbnail, 2 preview, 4 streamnail)
    // through the catalogue's stream; options are the opener's client type ("purpose=import").
    // With the write flag 0x1000 a derived resource is made first and, when the open fails,
    // removed again; a successful one sets its f_dbflags bit. *info (may be null) receives a
    // KTVFSFSDBMetadataFileStreamInfo with one reference. -16 (ZR_EUNSUPP) for kind 3 and for the
    // content of a folder; -3 (ZR_ENOENT) a derived resource the record does not hold; else the
    // open's error.
    int openMetadataFileStream(int kind, unsigned flags, IKTStream** out, const char* mimetype,
                               const char* options, IKTMetadataFileStreamInfo** info) override;
    // The same for the caller (may be null) the stream's events name.
    int openMetadataFileStreamFor(int kind, unsigned flags, IKTStream** out, const char* mimetype,
                                  const char* options, IKTMetadataFileStreamInfo** info,
                                  const KTRPCCaller* caller);
    // A link (type 3) finds the record it stands for: by f_lref, else by the file id of its
    // "linkref" URI, in this catalogue. 0 once held; -3 (ZR_ENOENT) none (also a link to itself, or
    // a chain of links deeper than KTVFSFSDB_LINK_DEPTH); -16 (ZR_EUNSUPP) not a link.
    int loadLinkedFile() override;
    // Keeps the derived files of the record (of `other` for the paths when given): mode
    // KTVFSFSDB_TN_REMOVE, _REFRESH (f_dbflags from the disk when unknown, the resources from
    // f_dbflags), _RENAME or _COPY to `other` (required), whose f_dbflags and stamps follow.
    // Commits the record when f_dbflags changed. 0; -6 (ZR_EINVAL) for an empty id or a bad mode.
    int updateTN(int mode, KTVFSFSDBMetadata* other);
    // The path below the base folder of the held resource of kind 1, 2 or 4 (a folder may hold
    // one of its child's), or null. Borrowed until the record's next refresh.
    const char* getResourcePath(int kind);
    // The record "file" of a link answers from its target but for its own name, id and title;
    // "localpath" and the resource paths are joined to the base folder; "livestream" and
    // "flvstream" follow the stream mode (for a reader, also the reader's network:
    // getRPCFieldTexts).
    KTRPCFieldText fieldText(int index, KTRPCTextScratch* scratch) final;
    // Every text at once, through fieldText, as `reader` may see them: a listing's answer is
    // mostly these records.
    bool getRPCFieldTexts(const KTRPCField* fields, int count, KTRPCFieldText* texts,
                          KTRPCTextScratch* scratch, const KTRPCCaller* reader) override;
    // getSerializableObjectField.
    int getRPCObjectField(int index, unsigned* kttype, void** value) override {
        return getSerializableObjectField(index, kttype, value);
    }
    // "properties" (a new KTMap of the property rows; a link adds "linkref"), "faces" (the faces
    // holding a link to a picture). -3 (ZR_ENOENT) for other fields and for a field without a
    // value.
    int getSerializableObjectField(int index, unsigned* kttype, void** value);
    // The bulk load of a listing: marks the property map loaded (empty), then takes stored rows.
    bool arePropertiesLoaded() const { return propertiesLoaded_; }
    void beginBulkProperties() { propertiesLoaded_ = true; }
    void addStoredProperty(const char* key, const char* value);
    // A listing's page reads its records' property rows in one statement: the map counts as
    // loaded with `rows` (null: none), while the first "properties" answer still asks the
    // media-task hooks as the record's own load there would. No-op when the map is loaded.
    void takeListedProperties(const std::vector<std::pair<std::string, std::string>>* rows);
    // The lookup by id reads the "linkref" row with the record's own (null: none), so that the
    // download's link check needs no load of every property; the first load of the map ends it.
    void noteStoredLinkRef(const unsigned char* value);
    // A derived resource answers for its owner's access: the owner's owner id and private flag,
    // held but never written (a resource has no row).
    void inheritAccess(KTVFSFSDBMetadata* owner);
    bool isLoaded() const { return loaded_; }
    uint32_t getPresentFlags() const { return present_; }
    uint32_t getModifiedFlags() const { return modified_; }

    // A parent id held, else the path id of the path's folder, else "0" for types 0 to 2; null
    // when there is none.
    const char* getParentID() override;
    // The MIME text, or null when empty.
    const char* getMimeType() override;
    // A link answers its target's size and times.
    int64_t getFileSize() override;
    int64_t getCreationTime() override {
        return linkedFile_ ? linkedFile_->getCreationTime() : ctime_;
    }
    int64_t getModifiedTime() override;
    // Loads the row first when the record is not loaded; -1 when not counted.
    int32_t getChildCount() override;
    int64_t getDBFlags() override { return dbflags_; }

    // Setters: a change sets the column's bits, logs (level 17) and posts event 0x20 (not the
    // child count); an equal value changes nothing. "audio/mp3" is stored as "audio/mpeg".
    // Description, private, favorite and importance have no setters of their own here (the
    // base refuses them): they are set as properties.
    int setMimeType(const char* type) override;
    int setCreationTime(int64_t ms) override;  // always logs and posts
    virtual int setOwnerID(const char* ownerId);
    int setOrigin(const char* origin) override;
    int setLatitude(double value) override;
    int setLongitude(double value) override;
    int setDBFlags(int64_t flags) override;
    int setChildCount(int32_t count) override;
    // The file on disk is set first (size, times); its answer is the answer. -1 (ZR_EUNSPEC)
    // without a path for the size, 0 for the times. A time set on the file is kept in the row
    // as the file's stat reads it back (whole seconds), so that later lookups find it unchanged.
    int setFileSize(int64_t size) override;
    int setModifiedTime(int64_t ms) override;

    // Properties. Column keys ("tnstamp", "origtime", "EXIF-DateTimeOriginal", "mdstamp",
    // "xcstamp", "streamtype", "origin", "latitude", "longitude", "ownerid", "description",
    // "private", "favorite", "importance", "childcount") read their column; others the property
    // map. *type in/out: KTTYPE_STRING or KTTYPE_ANY hands a text (const char* into *value,
    // valid until the next such call); KTTYPE_INT64, KTTYPE_UINT64 or 0 hands a numeric column
    // in its own width (int64_t, int32_t or double). -3 (ZR_ENOENT) absent.
    int getProperty(const char* key, unsigned* type, void* value);
    int getProperty(const char* key, unsigned* type, void** value) override {
        return getProperty(key, type, static_cast<void*>(value));
    }
    // Typed form: fills columns. value: a const char* text (KTTYPE_STRING), an IKTStr*
    // (KTTYPE_IID_IKTSTR), or a pointer to an int64_t/int32_t of that tag. -6 (ZR_EINVAL) for a
    // wrong type.
    int setProperty(const char* key, unsigned type, const void* value);
    int setProperty(const char* key, unsigned type, void* value) override {
        return setProperty(key, type, static_cast<const void*>(value));
    }
    // Text form: every key, column keys included, goes to the property map.
    int setPropertyText(const char* key, const char* value);
    int setProperty(const char* key, const char* value) override {
        return setPropertyText(key, value);
    }
    // An iterator of texts (KTTYPE_STRING, copied): the column keys that answer now, in their
    // fixed order, then the property map's keys. 0; -6 (ZR_EINVAL) for a null out; -19 (ZR_ENOMEM)
    // out of memory.
    int iteratePropKeys(IKTIter** out) override;

    // Writes the modified columns in one UPDATE and the modified properties; then queues the
    // media work that became due. 0; -1 (ZR_EUNSPEC) when a write failed (the changes stay
    // modified).
    int commitChanges(int flags = 0) override;

    int loadRow(sqlite3_stmt* row);
    // The same from a copied row of the same columns.
    int loadRow(const KTVFSFSDBRow& row);
    // 0; -9 (ZR_EBUSY) no connection or no statement; -1 (ZR_EUNSPEC) a failed insert.
    int insertDBRecord(KTVFSFSDBMetadata* parent, const char* ownerId, int64_t mtime,
                       const char* mimeType);
    // 0, or -3 (ZR_ENOENT) when there is no path or no file at it.
    int refreshStat(const KTFile_stat_s* stat);
    int loadProperties();
    int commitProperties();
    int copyColumnProperties(KTVFSFSDBMetadata* target);
    int applyCreateProperties(IKTMap* properties);
    // Unless dbOnly: the file or folder (recursively with flag 0x1000000) on disk; -3 (ZR_ENOENT)
    // counts as gone, another error is answered at once. Then the derived files, the row (its
    // property rows stay), the links that stand for it, its queued media work (a folder without
    // dbOnly: a background delete of its rows below), and its origin record when it was the
    // origin's last file. Never the root, ".xjdata" or the catalogue's own files in it:
    // -6 (ZR_EINVAL) and -17 (ZR_EACCES). 0 or the disk removal's error.
    int deleteMetadataImpl(unsigned flags, bool dbOnly) override;
    // ---- Virtual folders, child counts and the children listing (ktvfs_fsdbvfolders.cpp) ----
    // Pictures and videos go into their date folders (an absent content time becomes the
    // creation time first, written at the next commit); audio files file every property into
    // the music index; other objects are left alone. 0, or the filing's error.
    int reindexVirtualFolders() override;
    // The children as an IKTWindowedIterator of records; see ktvfs_fsdbvfolders.h for the flags,
    // the kinds of object and the totals. 0; -16 (ZR_EUNSUPP) for a file or sub-stream; 600
    // (KTFAULT_INVALID_ARGUMENT) for a date folder whose name is no "year-month"; -6 (ZR_EINVAL) a
    // filter that does not parse; else the search's or the walk's error (*out null).
    int iterateChildren(IKTIter** out, unsigned flags, const char* sort, const char* criteria,
                        int offset, int count) override;
    // The same for the caller (may be null) the "listed" event names.
    int iterateChildrenFor(IKTIter** out, unsigned flags, const char* sort, const char* criteria,
                           int offset, int count, const KTRPCCaller* caller);
    // The entries a disk listing of the folder `below` this one (names joined by "/"; empty:
    // this one) hands out as records, as plain values (IKTVFSBriefLister): names from the disk,
    // ids from their paths, kinds, times and sizes from a status taken now. 0 (nothing listed
    // for a folder that is gone); -16 (ZR_EUNSUPP) for a record whose listing is no disk
    // listing, or an empty, "." or ".." name in `below`.
    int listBrief(const std::string& below, std::vector<KTVFSBriefEntry>* out);
    // Files (remove false) or unfiles the object by its content time (ms) under the date folder of
    // `kind` (KTVFSFSDB_TYPE_PHOTO_DATE, _VIDEO_DATE, or -1: from the MIME type; other types do
    // nothing). Filing makes the month folder and its row; unfiling deletes them only when the
    // folder's search finds no member (a failed search keeps them: 600 (KTFAULT_INVALID_ARGUMENT)
    // or the search's error). Either way the folder's child count becomes what its search counts. 0
    // or an error.
    int updateDateFolder(int64_t msContentTime, bool remove, int kind);
    // The criteria of this date folder's members into buffer. 0, or 600 (KTFAULT_INVALID_ARGUMENT)
    // for a bad name or a month whose bounds cannot be made.
    int makeDateCriteria(char* buffer, size_t size);
    // Files one property entry of an audio object into the music index ("album", "artist",
    // "genre"; other keys do nothing). 0, -6 (ZR_EINVAL) for a value that leaves no folder name.
    int updateMusicIndex(const char* key, const char* value);
    // Removes the markers of object `id` from the index folders this record's properties name,
    // and the folders that end up empty.
    int cleanUpMusicIndex(const char* id);
    // Removes the marker of `id` from the folder (folderPath holds folderLength bytes of the path
    // below the base folder, in a buffer of size bytes), then the folder when it is empty.
    int removeIndexMarker(const char* id, char* folderPath, size_t folderLength, size_t size);
    // 1 when the folder below the base folder holds nothing, 0 when it does, -3 (ZR_ENOENT) when
    // missing.
    int isFolderEmpty(const char* relPath);
    // After the object got a new id: files its properties under it and removes the old markers.
    int moveMusicIndex(const char* oldId);
    // One more or one less child in the parent's row (parent null: the row of the parent id).
    void incrementParentChildCount(KTVFSFSDBMetadata* parent) { changeParentChildCount(parent, 1); }
    void decrementParentChildCount(KTVFSFSDBMetadata* parent) {
        changeParentChildCount(parent, -1);
    }
    // Sets the child count to what a database listing counts, and commits. 0 or the error.
    int recountChildren();
    // The folder name of a music value (see ktvfs_fsdbvfolders.h): 1 changed, 0 unchanged, -6
    // (ZR_EINVAL) nothing left.
    static int sanitizeIndexName(const char* value, char* buffer, size_t size);

  private:
    friend int KTVFSFSDBMetadata__newByPath(KTVFSFSDBMetadata**, KTVFSFSDB*, const char*,
                                            KTVFSFSDBMetadata*, const char*, const char*, int,
                                            const char*, IKTMap*);
    friend int KTVFSFSDBMetadata__newByID(KTVFSFSDBMetadata**, KTVFSFSDB*, const char*, const char*,
                                          const KTFile_stat_s*, const char*, sqlite3_stmt*, IKTMap*,
                                          int*, bool);
    friend int KTVFSFSDBMetadata__newByRow(KTVFSFSDBMetadata**, KTVFSFSDB*,
                                           std::shared_ptr<const KTVFSFSDBRow>, int*);
    friend int KTVFSFSDBMetadata__newByPathRow(KTVFSFSDBMetadata**, KTVFSFSDB*, const char*,
                                               const char*, const char*,
                                               std::shared_ptr<const KTVFSFSDBRow>,
                                               const KTFile_stat_s*, int*);
    // loadRow and newByID over a statement's row or a copied one (Row answers type, int64, real
    // and text by column).
    template <class Row>
    int loadRowFrom(const Row& row);
    template <class Row>
    static int newByIDFrom(KTVFSFSDBMetadata** out, KTVFSFSDB* db, const char* id, const char* path,
                           const KTFile_stat_s* stat, const char* ownerId, const Row* row,
                           IKTMap* properties, int* result, bool keepIfMissing,
                           std::shared_ptr<const KTVFSFSDBRow> keptRow);
    struct Property {
        std::string value;
        bool stored = false;
        bool modified = false;
    };
    // The record's path: its own copy, or, like its texts, borrowed from the kept row it was
    // built from. Answers as a std::string would; c_str is always terminated.
    class PathText {
      public:
        PathText() = default;
        PathText(const PathText&) = delete;
        PathText& operator=(const PathText&) = delete;
        void set(const char* text) {
            own_ = text;
            view_ = own_;
        }
        // Requires: the text stays alive and unchanged until this object ends or takes another.
        void borrow(const char* text) {
            view_ = text;
            own_.clear();
        }
        const char* c_str() const { return view_.data(); }
        std::string_view view() const { return view_; }
        size_t size() const { return view_.size(); }
        char operator[](size_t at) const { return view_[at]; }
        size_t find(char c, size_t from = 0) const { return view_.find(c, from); }
        size_t rfind(char c, size_t from = std::string_view::npos) const {
            return view_.rfind(c, from);
        }
        std::string substr(size_t at, size_t n = std::string_view::npos) const {
            return std::string(view_.substr(at, n));
        }
        operator std::string() const { return std::string(view_); }
        operator const char*() const { return c_str(); }
        friend bool operator==(const PathText& path, std::string_view text) {
            return path.view_ == text;
        }
        friend bool operator==(const PathText& path, const char* text) {
            return path.view_ == text;
        }

      private:
        std::string own_;
        std::string_view view_ = "";  // own_ or the borrowed text, never without its zero byte
    };

    explicit KTVFSFSDBMetadata(KTVFSFSDB* db);
    ~KTVFSFSDBMetadata() override;
    // A listing makes and drops a record per entry: records come from the thread's kept blocks.
    static void* operator new(size_t size);
    static void operator delete(void* block, size_t size) noexcept;
    // Takes the value into the column (present and modified) unless it holds it already; false
    // when nothing changed.
    template <class T>
    bool changeColumn(T* field, const T& value, uint32_t bit) {
        if ((present_ & bit) && *field == value) return false;
        *field = value;
        present_ |= bit;
        modified_ |= bit;
        return true;
    }
    bool changeText(KTVFSText* field, const char* value, uint32_t bit);
    // borrow: the path is a text of row_.
    void setPath(const char* path, bool borrow = false);
    void postEvent(unsigned mask);
    void ensureLoaded();
    void changeParentChildCount(KTVFSFSDBMetadata* parent, int delta);
    // How insertRow meets an existing row: kFails logs the refusal as any failed insert;
    // kIfNew leaves it alone and answers 1; kTried answers 1 for the refusal of the key alone,
    // unlogged, and a failure for any other.
    enum InsertMode { kFails, kIfNew, kTried };
    // insertDBRecord, meeting an existing row as `mode` says.
    int insertRow(KTVFSFSDBMetadata* parent, const char* ownerId, int64_t mtime,
                  const char* mimeType, InsertMode mode);
    // The insert of a new path tried before any load: 0 made; else (1 the row exists, a
    // negative code when not tried or failed) the record is as before the try.
    int insertBeforeLoad(const KTFile_stat_s* stat, const char* ownerId);
    // newByPath's insert with the path's status just taken, tried before any load inside an
    // open write transaction: as insertBeforeLoad.
    int insertBeforeLoadAt(const KTFile_stat_s* stat, KTVFSFSDBMetadata* parent,
                           const char* ownerId);
    // refreshStat(stat) and an insert in `mode` (of a folder when folderByStatus and the status
    // is one's), the record put back as it was unless the row was made.
    int insertWithStat(const KTFile_stat_s* stat, KTVFSFSDBMetadata* parent, const char* ownerId,
                       const char* mimeType, InsertMode mode, bool folderByStatus);
    // Asks the media-task policy for the work a file just recorded needs and queues it. A scan
    // asks for the files it records itself; a read-only catalogue queues nothing.
    void queueRecordedWork();
    int purge();
    KTRef<KTVFSResource>* resourceOf(int kind);
    // fieldText of a record that is no link, or of a link's own name, id and title.
    KTRPCFieldText ownFieldText(int index, KTRPCTextScratch* scratch);
    // The text of "livestream" or "flvstream" as the stream mode allows it to `reader` (null:
    // nobody in particular, who is never on the LAN); others unchanged.
    KTRPCFieldText streamText(int index, KTRPCFieldText text, const KTRPCCaller* reader);
    bool mayRemoveOnDisk();
    void stealResources();
    void deleteLinksTo();
    void deleteOriginIfLast(const std::string& origin);
    int newPropertiesMap(KTMap** out);
    int newFacesIterator(IKTIter** out);
    bool ownerMatchesCaller();
    int setLinkRef(const char* text);
    int listFromDisk(IKTIter** out, unsigned flags, const char* sort, int offset, int count);
    int searchChildren(IKTIter** out, KTSearchNode* scope, const char* criteria, const char* sort,
                       int offset, int count, unsigned flags);
    int fileMusicProperties();

    KTVFSFSDBHold db_;
    // The kept row the record was built from, held for the record's life: the texts loaded from
    // it are borrowed from it, not copied (a setter or a later load takes its own copy).
    std::shared_ptr<const KTVFSFSDBRow> row_;
    PathText path_;
    bool hasPath_ = false;
    KTFile_stat_s stat_ = {};
    bool loaded_ = false;
    bool propertiesLoaded_ = false;
    bool listedProperties_ = false;  // loaded by takeListedProperties, hooks not asked yet
    bool linkRefNoted_ = false;      // storedLinkRef_ answers "linkref" until the map is loaded
    std::string storedLinkRef_;
    bool hasStoredLinkRef_ = false;
    uint32_t present_ = 0, modified_ = 0;
    int64_t tnstamp_ = 0, origtime_ = 0, mdstamp_ = 0, xcstamp_ = 0;
    int32_t streamtype_ = 0;
    std::string lref_;
    int64_t modtime_ = 0, dbflags_ = 0, dbsize_ = 0;
    // The modified time applyCreateProperties put on the file, and the change time of the
    // status read back right after. The next setModifiedTime of that same time, while the status
    // still shows that change, finds it on the file (a create's answer sets again what its
    // properties set): that call, any other, or a stream opened to write forgets it.
    int64_t createdTimeMs_ = INT64_MIN, createdChangeNs_ = 0;
    // The row is as insertRow made it inside the write transaction still open, without a
    // content time: in no date folder, which the first commit then need not read back.
    bool storedWithoutTime_ = false;
    std::map<std::string, Property> properties_;
    char text64_[32] = {0}, text32_[32] = {0}, textDouble_[32] = {0};
};

// How a scanning thread records new rows while its batch is open. Each new row's +1 to its
// parent's child count is added up per parent and written by flush: one UPDATE per folder and
// batch instead of one per row. With noDerivedFiles (the share holds no derived-file folder) a
// new record does not look for derived files an earlier catalogue made. Installed on the
// constructing thread for the catalogue given until destroyed; other threads and catalogues
// are not affected. Requires: the held counts are flushed inside the write transaction that
// made them (no other connection sees the new rows before its commit, and a parent's record in
// memory never follows its count anyway); what is not flushed is dropped with the scope.
class KTVFSFSDBScanRows {
  public:
    KTVFSFSDBScanRows(KTVFSFSDB* db, bool noDerivedFiles);
    ~KTVFSFSDBScanRows();
    KTVFSFSDBScanRows(const KTVFSFSDBScanRows&) = delete;
    KTVFSFSDBScanRows& operator=(const KTVFSFSDBScanRows&) = delete;
    // Writes the held counts on conn and forgets them. 0, or -1 (ZR_EUNSPEC) when a write failed.
    int flush(sqlite3* conn);
    // The calling thread's scope for db, or null.
    static KTVFSFSDBScanRows* current(const KTVFSFSDB* db);
    void addChild(const char* parentId, int delta);
    bool noDerivedFiles() const { return noDerivedFiles_; }

  private:
    KTVFSFSDB* db_;
    bool noDerivedFiles_;
    KTVFSFSDBScanRows* outer_;
    // By parent id, in the order first met (a walk meets a folder's files together).
    std::vector<std::pair<std::string, int>> counts_;
};

// Record of a new or virtual object by name or path. Without an id: the path id of the path, or
// a random id without a path. Loads the row; a file gone from the disk purges the row; a missing
// row is inserted (event 0x01). Always gives the record (one reference); answers 0.
int KTVFSFSDBMetadata__newByPath(KTVFSFSDBMetadata** out, KTVFSFSDB* db, const char* name,
                                 KTVFSFSDBMetadata* parent, const char* id, const char* path,
                                 int type, const char* ownerId, IKTMap* properties);
// Record for a lookup, a listing or a search result: from the row being stepped when given, else
// loaded by id; a missing row is inserted. *result: 0, -3 (ZR_ENOENT) when the object was purged
// (its file is gone), or the insert's answer. Always gives the record; answers *result.
int KTVFSFSDBMetadata__newByID(KTVFSFSDBMetadata** out, KTVFSFSDB* db, const char* id,
                               const char* path, const KTFile_stat_s* stat, const char* ownerId,
                               sqlite3_stmt* row, IKTMap* properties, int* result,
                               bool keepIfMissing);
// newByID from a copied row (no id, path or stat given): the same record a lookup by id builds
// from the statement that row was copied from. The record keeps a reference on the row for its
// life and answers the row's texts from it. Requires: row is not null.
int KTVFSFSDBMetadata__newByRow(KTVFSFSDBMetadata** out, KTVFSFSDB* db,
                                std::shared_ptr<const KTVFSFSDBRow> row, int* result);
// newByID by path with the path's row read beforehand: the same record newByID(path) builds
// when the row is found, without a read of its own. id and parentId, when not null, are the
// path's id and its folder's, as the caller made them already (a listing makes its folder's
// once); null ones are made from the path. stat, when not null, is the path's status as the
// caller just took it (then not taken again by path); null: taken by path, and a path gone
// purges the row. Requires: row is not null and is the row of the path's id.
int KTVFSFSDBMetadata__newByPathRow(KTVFSFSDBMetadata** out, KTVFSFSDB* db, const char* path,
                                    const char* id, const char* parentId,
                                    std::shared_ptr<const KTVFSFSDBRow> row,
                                    const KTFile_stat_s* stat, int* result);
