// ktvfs: the file model every part of the system is written against, in its two generations:
//   the old one (IKTVFS handing out IKTMetadataFile objects whose variants open as streams) and
//   the new one (IKTVFS2 handing out IKTVFSFile objects that own typed IKTVFSResource objects),
//   their enumerations, stream-open flags, the context and statistics records, the key tables
//   of the record "file", and the helpers shared by both generations.
// Threads: a VFS may be called from any thread at once; a file object, iterator or stream is
//   used by one thread at a time. Nothing here locks.
// Ownership: every operation that hands out an object through an out argument (or returns one,
//   as prepareBulkResponse and getVFSProperties) hands out a new reference that the caller
//   drops; objects stored into a KTVFSContext carry one reference each, the caller's. Texts are
//   borrowed and valid while the object that answered them lives.
// Errors: 0 on success, else a negative runtime code: -3 (ZR_ENOENT) absent, -4 (ZR_ENOTIMPL)
//   an operation the class does not offer, -6 (ZR_EINVAL) bad input (a path that climbs, a kind
//   outside 0-5), -27 (ZR_EROFS) a change the object refuses, -18 (ZR_ECANCELED) cancelled,
//   -24 (ZR_EOF) a source that ended before the announced size. Out arguments stay untouched
//   after a failure.
// Why two generations: the catalogue and the remote VFS speak the old one, copies and plugged
//   services the new one; the adapters (ktvfsadapter) make each VFS reachable through both.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "core/ktiter.h"
#include "core/ktmap.h"
#include "core/ktobj.h"
#include "core/ktrpcserial.h"
#include "core/ktrpcserver.h"
#include "core/ktstream.h"
#include "vfs/ktprogresstracker.h"

class KTProperties;
class IKTVFSEventManager;

// Ids of this subsystem that the object model's table keeps free for it.
enum : uint32_t {
    KTTYPE_IID_IKTVFSEVENTLISTENER = 0x10000059u,  // IKTVFSEventListener
    KTTYPE_IID_IKTVFSOSDETAILS = 0x1000005au,      // IKTVFSOSDetails: a local VFS's root
    KTTYPE_IID_IKTVFSEMHOLDER = 0x100000a1u,       // IKTVFSEMHolder
    KTTYPE_CID_KTVFSBASEMETADATAFILESTREAMINFO = 0x38031009u,
    KTTYPE_CID_KTVFSFSDBMETADATA = 0x3803100au,  // the catalogue's file record class
    KTTYPE_CID_KTVFSBASEADAPTER = 0x38032007u,
    KTTYPE_CID_KTVFSBASEFILEADAPTER = 0x38032008u,
    KTTYPE_CID_KTVFSBASERESOURCEADAPTER = 0x38032009u,
    KTTYPE_CID_KTVFSBASEFILEADAPTERITER = 0x3803200au,
};

// Type of a file object.
enum IKTVFSFileType_e : int32_t {
    KTVFS_TYPE_FILE = 0,
    KTVFS_TYPE_DIRECTORY = 1,
    KTVFS_TYPE_SUBSTREAM = 2,  // a derived object that lives under a file
    KTVFS_TYPE_LINK = 3,       // stands for the file its text property "linkref" names
};

// Kind of a variant (old generation) or resource (new generation); the same numbers in both.
enum IKTVFSResourceType_e : int32_t {
    KTVFS_RES_PRIMARY = 0,  // "primary"
    KTVFS_RES_TN = 1,       // "tn": thumbnail
    KTVFS_RES_PV = 2,       // "pv": preview
    KTVFS_RES_HD = 3,       // "hd"
    KTVFS_RES_ST = 4,       // "st": stream
    KTVFS_RES_TS = 5,       // "ts"
    KTVFS_RES_COUNT = 6,
};

// Stream-open flags (the file-stream open bits: read; write+create; write+create+truncate).
enum : unsigned {
    KTVFS_OPEN_READ = 0x1,
    KTVFS_OPEN_WRITE_AT = 0x1002,   // keep the content; write where the stream is positioned
    KTVFS_OPEN_WRITE_NEW = 0x3002,  // write from the start, replacing the content
};

// deleteObject / deleteMetadata flag: a folder with everything below it.
enum : unsigned { KTVFS_DELETE_RECURSIVE = 0x1000000 };

// Prefixes of the variant ids of the old generation ("XXJTN-" + file id, ...).
#define KTVFS_PREFIX_TN "XXJTN-"
#define KTVFS_PREFIX_PV "XXJPV-"
#define KTVFS_PREFIX_ST "XXJST-"

class IKTMetadataFile;

// Passed by pointer to lookupPath, pushStream, pullStream and advSearchFiles. Every field starts
// null; the caller drops the references lookupPath stores into folder and object.
struct KTVFSContext {
    const char* valtoken = nullptr;     // the caller's credential, passed on unchanged; null
                                        // internally
    const char* path = nullptr;         // the path to resolve, or null
    IKTMetadataFile* folder = nullptr;  // in: where a walk or search starts (null: the root
                                        // "0"); out of lookupPath: the folder holding the object
    IKTMetadataFile* object = nullptr;  // out of lookupPath: the object found; push/pull: the file
    const char* mimetype = nullptr;     // pushStream: the type to give the file (null keeps it)
    void* reserved = nullptr;           // read by nobody
    // Who asks, as the endpoint admitted the caller (borrowed for the call); null for the
    // system's own work.
    const KTRPCCaller* caller = nullptr;
};

// File-system statistics of a VFS (statFS): the fields of statvfs, and the volume id and type
// words under which the service node reports them.
struct KTVFSStatFS {
    uint32_t bsize;    // fragment size in bytes
    uint32_t namelen;  // longest name
    uint64_t blocks;
    uint64_t bfree;
    uint64_t bavail;
    uint64_t files;
    uint64_t ffree;
    uint8_t volumeId[16];  // the bytes of the file-system id, zero-padded
    uint32_t type[2];      // the file-system type word, then 0
    uint32_t flags;
};

// ---- old generation ---------------------------------------------------------------------------

// The description of one variant, handed out by openMetadataFileStream (no id of its own).
class IKTMetadataFileStreamInfo : public IKTObj {
  public:
    virtual int getResourceType() = 0;  // IKTVFSResourceType_e
    virtual const char* getMimeType() = 0;
    virtual int64_t getSize() = 0;          // bytes; -1 unknown
    virtual int64_t getCreationTime() = 0;  // ms since 1970 UTC; -1 unknown
    virtual int64_t getModifiedTime() = 0;
};

// A file object of the old generation (interface id KTTYPE_IID_IKTMETADATAFILE); also the
// record "file" (IKTRPCSerializable). Times are ms since 1970 UTC, sizes -1 when unknown.
class IKTMetadataFile : public IKTObj {
  public:
    // At most 32 characters by convention (longer ids are kept whole); the root is "0".
    virtual const char* getID() = 0;
    // Writes changed fields to the store; flags belong to the implementation (0 or 1).
    virtual int commitChanges(int flags) = 0;
    // Deletes the object (KTVFS_DELETE_RECURSIVE: with everything below it).
    virtual int deleteMetadata(unsigned flags) = 0;
    virtual int copyMetadata(IKTMetadataFile** out, IKTMetadataFile* newParent, const char* name,
                             unsigned flags) = 0;
    virtual int moveMetadata(IKTMetadataFile* newParent, const char* name, unsigned flags) = 0;
    // The value typed by a kttype tag (objects with a new reference); -3 (ZR_ENOENT) when absent.
    virtual int getProperty(const char* name, unsigned* type, void** value) = 0;
    virtual int setProperty(const char* name, const char* value) = 0;
    virtual int setProperty(const char* name, unsigned type, void* value) = 0;
    virtual int addChild(IKTMetadataFile* child, unsigned flags) = 0;
    virtual int removeChild(IKTMetadataFile* child, unsigned flags) = 0;
    // Yields IKTMetadataFile objects; count -1 means all.
    virtual int iterateChildren(IKTIter** out, unsigned flags, const char* sort,
                                const char* criteria, int offset, int count) = 0;
    virtual const char* getName() = 0;
    virtual const char* getParentID() = 0;
    virtual const char* getMimeType() = 0;
    virtual int getFileType() = 0;  // IKTVFSFileType_e
    virtual int64_t getFileSize() = 0;
    // Yields the property names as texts.
    virtual int iteratePropKeys(IKTIter** out) = 0;
    virtual int64_t getCreationTime() = 0;
    virtual int64_t getModifiedTime() = 0;
    virtual int setParentID(const char* id) = 0;
    virtual int setMimeType(const char* type) = 0;
    virtual int setFileType(int type) = 0;
    virtual int setFileSize(int64_t size) = 0;
    virtual int setCreationTime(int64_t ms) = 0;
    virtual int setModifiedTime(int64_t ms) = 0;
    // Writes the id under which variant `kind` is addressed (cut to len, terminated) and answers
    // its full length (buf null: the length only); -3 (ZR_ENOENT) when there is no such variant.
    virtual int getResourceName(int kind, char* buf, unsigned len) = 0;
    // Opens variant `kind` with KTVFS_OPEN_* flags; mimetype (may be null) is the type of what
    // is written; options are ";"-separated name=value items ("fsize=%lld", "purpose=import").
    // With info given the VFS may hand out a description of the variant (or leave it null).
    virtual int openMetadataFileStream(int kind, unsigned flags, IKTStream** out,
                                       const char* mimetype, const char* options,
                                       IKTMetadataFileStreamInfo** info) = 0;
    // Sets every entry of the map (texts and string objects).
    virtual int setProperties(IKTMap* properties) = 0;
};

// lookupPath flag: find only what the VFS already records, never recording what it finds, and
// nothing a symbolic link leads to outside the shared folder (a catalogue honours it;
// -3 (ZR_ENOENT) then).
enum { KTVFS_LOOKUP_EXISTING = 0x2000000 };

// createObject's reserved flags: the value every caller passes. No VFS reads them; they are kept
// so the calls stay as they have always been made.
enum : unsigned { KTVFS_CREATE_RESERVED = 0x3000000 };

// A VFS of the old generation (interface id KTTYPE_IID_IKTVFS).
class IKTVFS : public IKTObj {
  public:
    virtual const char* getVFSType() = 0;  // "FS", "UNKNOWN", ...
    virtual const char* getVFSID() = 0;    // the exported service id
    // Resolves ctx->path below ctx->folder and stores folder and object into ctx. The input
    // folder is borrowed; on return ctx->folder and ctx->object each hold a reference the caller
    // drops (also after a failure). When a component before the last is missing, the path from
    // it on goes to missing (when given). A component beginning with ".." answers -6 (ZR_EINVAL).
    virtual int lookupPath(KTVFSContext* ctx, unsigned flags, char* missing,
                           unsigned missinglen) = 0;
    // lookupPath with a fresh context; hands out folder and object to the outs that are given.
    virtual int getFileByPath(const char* valtoken, const char* path, unsigned flags,
                              IKTMetadataFile** folder, IKTMetadataFile** object, char* missing,
                              unsigned missinglen) = 0;
    virtual int getFileByID(const char* valtoken, const char* id, unsigned flags,
                            IKTMetadataFile** out) = 0;
    virtual int createObject(const char* valtoken, IKTMetadataFile* parent, const char* name,
                             int type, unsigned flags, IKTMap* properties,
                             IKTMetadataFile** out) = 0;
    virtual int deleteObject(const char* valtoken, IKTMetadataFile* parent, IKTMetadataFile* object,
                             unsigned flags) = 0;
    // Writes source into ctx->object's primary content: offset -1 replaces the content, else the
    // byte position to start at; size -1 means until the source ends. reserved is 0. With offset
    // -1 and no ctx->object, the new file named ctx->path in ctx->folder (null: the root) is
    // made and handed back in ctx->object (a reference the caller drops); a VFS that can makes it,
    // and replaces a file's content, only once the whole content is written.
    virtual int pushStream(KTVFSContext* ctx, IKTStream* source, int64_t offset, int64_t size,
                           int reserved, IKTVFSProgressTracker* tracker) = 0;
    virtual int pushStream(const char* valtoken, IKTMetadataFile* file, IKTStream* source,
                           int64_t offset, int64_t size, int reserved,
                           IKTVFSProgressTracker* tracker) = 0;
    // Writes ctx->object's primary content from offset into destination.
    virtual int pullStream(KTVFSContext* ctx, IKTStream* destination, int64_t offset, int64_t size,
                           int reserved) = 0;
    virtual int pullStream(const char* valtoken, IKTMetadataFile* file, IKTStream* destination,
                           int64_t offset, int64_t size, int reserved) = 0;
    virtual int copyObject(const char* valtoken, IKTMetadataFile* source,
                           IKTMetadataFile* destinationFolder, const char* name, unsigned flags,
                           IKTVFSProgressTracker* tracker, IKTMetadataFile** out) = 0;
    virtual int moveObject(const char* valtoken, IKTMetadataFile* object,
                           IKTMetadataFile* newParent, const char* newName, unsigned flags,
                           IKTVFSProgressTracker* tracker, IKTMetadataFile** out) = 0;
    // Opens the file's primary content.
    virtual int openStream(IKTMetadataFile* file, unsigned flags, IKTStream** out) = 0;
    virtual int statFS(KTVFSStatFS* out) = 0;
    // The VFS's property store with a new reference, or null.
    virtual KTProperties* getVFSProperties() = 0;
    // Lets the VFS preload what a listing will serialise; a new reference.
    virtual IKTIter* prepareBulkResponse(IKTIter* files) = 0;
};

// Search in the criteria language of the catalogue (interface id KTTYPE_IID_IKTVFSADVSEARCHABLE).
// ctx->folder: where to search (null or the root: everywhere); flag 1 hides dot-names.
class IKTVFSAdvSearchable : public IKTObj {
  public:
    virtual int advSearchFiles(KTVFSContext* ctx, const char* criteria, const char* sort,
                               int offset, int count, unsigned flags, IKTIter** out) = 0;
};

// Interface id KTTYPE_IID_IKTVFSSTATEMANAGEMENT (private).
class IKTVFSStateManagement : public IKTObj {
  public:
    // The VFS is taken out of service: it closes what it holds open.
    virtual int notifyVFSShutdown() = 0;
};

// Interface id KTTYPE_IID_IKTVFSEMHOLDER: a VFS that owns an event manager (ktvfs_em).
class IKTVFSEMHolder : public IKTObj {
  public:
    // New reference; -3 (ZR_ENOENT) when the VFS has none.
    virtual int getEventManager(IKTVFSEventManager** out) = 0;
};

// Interface id KTTYPE_IID_IKTVFSOSDETAILS: a VFS over a local folder.
class IKTVFSOSDetails : public IKTObj {
  public:
    // The folder's absolute path into buf (cut to len, terminated); its full length.
    virtual int getRootPath(char* buf, unsigned len) = 0;
};

// ---- new generation ---------------------------------------------------------------------------

class IKTVFSFile;
class IKTVFSResource;

// Interface id KTTYPE_IID_IKTVFS2.
class IKTVFS2 : public IKTObj {
  public:
    virtual const char* getVFSID() = 0;
    virtual const char* getVFSType() = 0;
    virtual const char* getVFSName() = 0;
    virtual int getVFSFlags() = 0;
    virtual int getVFSProperties(IKTMap** out) = 0;
    // The credential and flags are passed on to an old-generation VFS behind an adapter (the
    // remote VFS needs them); other VFSs ignore them. Callers without a credential pass null, 0.
    virtual int getFileByID(const char* valtoken, const char* id, unsigned flags,
                            IKTVFSFile** out) = 0;
    virtual int moveFile(IKTVFSFile* file, IKTVFSFile* newParent, const char* name,
                         IKTVFSFile** out) = 0;
    virtual int copyFile(IKTVFSFile* file, IKTVFSFile* destinationFolder, const char* name,
                         int flags, IKTVFSFile** out) = 0;
    virtual int searchFiles(IKTIter** out, unsigned flags, const char* criteria, const char* sort,
                            int offset, int count) = 0;
    virtual int createFile(IKTVFSFile* parent, const char* name, IKTVFSFileType_e type,
                           IKTMap* properties, IKTVFSFile** out) = 0;
    virtual int setVFSName(const char* name) = 0;
    // Two operations without a caller; they keep their places in the table.
    virtual void reserved1() = 0;
    virtual int reserved2(int value) = 0;
    virtual int64_t getMetaVersion() = 0;
};

// Interface id KTTYPE_IID_IKTVFSFILE.
class IKTVFSFile : public IKTObj {
  public:
    virtual const char* getID() = 0;
    virtual const char* getParentID() = 0;
    virtual const char* getName() = 0;
    virtual int getFileType() = 0;
    virtual const char* getMediaType() = 0;
    virtual int64_t getOrigTime() = 0;
    virtual int64_t getModifiedTime() = 0;
    virtual int64_t getCreationTime() = 0;
    virtual int getProperties(IKTMap** out) = 0;
    // out null tests existence. -3 (ZR_ENOENT) for an empty slot or a kind outside 0-5.
    virtual int getResource(IKTVFSResourceType_e kind, IKTVFSResource** out) = 0;
    virtual int getChild(const char* name, IKTVFSFile** out) = 0;
    virtual int iterateChildren(IKTIter** out, unsigned flags, const char* sort,
                                const char* criteria, int offset, int count) = 0;
    // Criteria before sort, unlike iterateChildren.
    virtual int searchChildren(IKTIter** out, unsigned flags, const char* criteria,
                               const char* sort, int offset, int count) = 0;
    virtual int setProperty(const char* name, unsigned type, void* value) = 0;
    virtual int setProperty(const char* name, const char* value) = 0;
    virtual int deleteFile(int recursive) = 0;
    virtual int removeChild(IKTVFSFile* child, int recursive) = 0;
    virtual int createChild(const char* name, IKTVFSFileType_e type, IKTMap* properties,
                            IKTVFSFile** out) = 0;
    virtual int createResource(IKTVFSResourceType_e kind, IKTVFSResource** out) = 0;
    virtual int64_t getMetaVersion() = 0;
};

// Interface id KTTYPE_IID_IKTVFSRESOURCE.
class IKTVFSResource : public IKTObj {
  public:
    virtual int getResourceType() = 0;
    virtual const char* getMimeType() = 0;
    virtual int64_t getSize() = 0;
    virtual int64_t getCreationTime() = 0;
    virtual int64_t getModifiedTime() = 0;
    // Flags and options as for openMetadataFileStream.
    virtual int openStream(unsigned flags, const char* options, IKTStream** out) = 0;
    virtual int setMimeType(const char* type) = 0;
    virtual int setSize(int64_t size) = 0;
    virtual int setCreationTime(int64_t ms) = 0;
    virtual int setModifiedTime(int64_t ms) = 0;
    // Without a caller; keeps its place in the table.
    virtual int reserved() = 0;
};

// ---- the record "file" of the old generation ----------------------------------------------------

// Field numbers beyond the 31 text fields every table shares.
enum {
    KTVFSFILE_FIELD_CHILDCOUNT = 30,
    KTVFSFILE_FIELD_PROPERTIES = 31,  // IKTMap
    KTVFSFILE_FIELD_ALBUMS = 32,      // IKTIter
    KTVFSFILE_FIELD_FACES = 33,       // IKTIter
    KTVFSFILE_FIELD_LOCALPATH = 34,   // then "localpath_tn", "localpath_pv", "localpath_st"
    KTVFSFILE_SHORT_COUNT = 31,
    KTVFSFILE_FULL_COUNT = 34,
    KTVFSFILE_LOCAL_COUNT = 38,
};

// The three key tables (each ends with a null row).
extern const KTRPCField KTVFSFile__shortFields[];
extern const KTRPCField KTVFSFile__fullFields[];
extern const KTRPCField KTVFSFile__localFields[];

// The table for the answer's reader (IKTRPCPath::getReader): the local one for a caller whose real
// peer is local or trusted (KTRPCCaller::trusted), the short one for a call that asked for brief
// records, else the full one (also for an answer written for nobody in particular).
const KTRPCField* KTVFSFile__chooseFields(const KTRPCCaller* reader);

// ---- helpers -----------------------------------------------------------------------------------

// "primary", "tn", "pv", "hd", "st", "ts"; null outside 0-5.
const char* KTVFS__resourceName(int kind);
// Exact, case-sensitive; null or "" gives 0 (primary), an unknown name -1.
int KTVFS__resourceKind(const char* name);
// The old file's MIME type unless empty or exactly "application/octet-stream", else the type
// chosen from its name's extension. Borrowed (from the file or the static table).
const char* KTVFS__getMimeType(IKTMetadataFile* file);
// The size of the file's primary resource; 0 for null or a file without one.
int64_t KTVFSFile__getSize(IKTVFSFile* file);
// Walks `path` below `start` (null: the VFS's root "0") by getChild, one component at a time;
// leading "/" and "./" are skipped, an empty path or "." hands out the start. A component that
// begins with ".." answers -6 (ZR_EINVAL): the walk never climbs. *out receives the found file (new
// reference).
int KTVFS2__walkPath(IKTVFS2* vfs, IKTVFSFile* start, const char* path, IKTVFSFile** out);

// snprintf for record fields: the text is cut to the buffer and terminated, the answer is its
// full length (so a caller can ask again with a larger buffer); buf may be null when size is 0.
int KTVFS__formatField(char* buf, int size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The same for texts joined one after the other (a null text joins as nothing): the fields of a
// listing's every record, without the format parser.
int KTVFS__joinField(char* buf, int size, const char* first, const char* second,
                     const char* third = nullptr);

// Nullable text used by the records of this subsystem: its own copy, or a text it borrows from
// something its holder keeps alive (a record's kept database row), so that a record built from
// such a row copies none of its texts.
class KTVFSText {
  public:
    KTVFSText() = default;
    explicit KTVFSText(const char* text) {
        if (text) set(text);
    }
    ~KTVFSText() {
        if (owned_) std::free(const_cast<char*>(text_));
    }
    KTVFSText(const KTVFSText&) = delete;
    KTVFSText& operator=(const KTVFSText&) = delete;
    // A copy (null clears). 0, or -19 (ZR_ENOMEM) with the old text kept.
    int set(const char* text);
    // Holds text itself, without a copy (null clears). Requires: the text stays alive and
    // unchanged until this object ends or takes another text.
    void borrow(const char* text) {
        if (owned_) std::free(const_cast<char*>(text_));
        text_ = text;
        owned_ = false;
    }
    const char* get() const { return text_; }

  private:
    const char* text_ = nullptr;
    bool owned_ = false;  // text_ is this object's copy, freed with it
};
