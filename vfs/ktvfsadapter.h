// ktvfsadapter: the adapters between the two VFS generations, so that every VFS is reachable
//   through both. Forward adapters present a new-generation VFS, its files, resources and
//   iterators through the old interfaces (KTVFSBaseAdapter, KTVFSBaseFileAdapter,
//   KTVFSBaseResourceAdapter, KTVFSBaseFileAdapterIter); reverse adapters present an old VFS
//   through the new ones (KTVFSBaseRevAdapter, KTVFSBaseFileRevAdapter,
//   KTVFSBaseResourceRevAdapter, KTVFSBaseStreamRevAdapter, KTVFSBaseFileRevAdapterIter).
// Threads: as the wrapped objects: a VFS adapter may be called from any thread, a file,
//   iterator or stream adapter by one thread at a time.
// Ownership: every adapter holds what it wraps with a reference and releases it when destroyed;
//   file adapters also hold the wrapped VFS so that they can make further adapters. Each
//   object an adapter hands out is a new adapter with one reference for the caller. A reverse
//   file adapter commits its old file (commitChanges(0)) before releasing it.
// Errors: as the wrapped objects, plus -6 (ZR_EINVAL) a kind outside 0-5, a type other than
//   file or folder, or an old file that is not one of this VFS's adapters (where an adapter is
//   required, the class-id query's -3 (ZR_ENOENT) is answered instead); -4 (ZR_ENOTIMPL) an
//   operation the adapter does not offer (logged); -3 (ZR_ENOENT) a folder's content (it has no
//   primary).
// Why adapters and not one model: the catalogue and the remote VFS are written against the old
//   interfaces, plugged services and the copy engine against the new ones.
#pragma once

#include "vfs/ktvfsbase.h"
#include "vfs/ktvfsgeneric.h"

// ---- forward: old interfaces over new objects ---------------------------------------------------

// IKTVFS over an IKTVFS2 (faces IKTVFS, IKTVFSAdvSearchable, IKTVFSStateManagement; getifc also
// answers KTTYPE_CID_KTVFSBASEADAPTER).
class KTVFSBaseAdapter : public KTObjImpl<IKTVFS, IKTVFSAdvSearchable, IKTVFSStateManagement> {
  public:
    int getifc(unsigned iid, void** out) override;
    const char* getVFSType() override { return vfs_->getVFSType(); }
    const char* getVFSID() override { return vfs_->getVFSID(); }
    // The walk of KTVFS__lookupPathByListing.
    int lookupPath(KTVFSContext* ctx, unsigned flags, char* missing, unsigned missinglen) override;
    int getFileByPath(const char* valtoken, const char* path, unsigned flags,
                      IKTMetadataFile** folder, IKTMetadataFile** object, char* missing,
                      unsigned missinglen) override;
    int getFileByID(const char* valtoken, const char* id, unsigned flags,
                    IKTMetadataFile** out) override;
    // Types 0 and 1 only; parent null (the root) or a file adapter.
    int createObject(const char* valtoken, IKTMetadataFile* parent, const char* name, int type,
                     unsigned flags, IKTMap* properties, IKTMetadataFile** out) override;
    int deleteObject(const char* valtoken, IKTMetadataFile* parent, IKTMetadataFile* object,
                     unsigned flags) override;
    int pushStream(KTVFSContext* ctx, IKTStream* source, int64_t offset, int64_t size, int reserved,
                   IKTVFSProgressTracker* tracker) override;
    int pushStream(const char* valtoken, IKTMetadataFile* file, IKTStream* source, int64_t offset,
                   int64_t size, int reserved, IKTVFSProgressTracker* tracker) override;
    int pullStream(KTVFSContext* ctx, IKTStream* destination, int64_t offset, int64_t size,
                   int reserved) override;
    int pullStream(const char* valtoken, IKTMetadataFile* file, IKTStream* destination,
                   int64_t offset, int64_t size, int reserved) override;
    int copyObject(const char* valtoken, IKTMetadataFile* source,
                   IKTMetadataFile* destinationFolder, const char* name, unsigned flags,
                   IKTVFSProgressTracker* tracker, IKTMetadataFile** out) override;
    int moveObject(const char* valtoken, IKTMetadataFile* object, IKTMetadataFile* newParent,
                   const char* newName, unsigned flags, IKTVFSProgressTracker* tracker,
                   IKTMetadataFile** out) override;
    // The primary resource's stream; -3 (ZR_ENOENT) for a file without one (a folder).
    int openStream(IKTMetadataFile* file, unsigned flags, IKTStream** out) override;
    int statFS(KTVFSStatFS* out) override;
    KTProperties* getVFSProperties() override;
    IKTIter* prepareBulkResponse(IKTIter* files) override;
    int advSearchFiles(KTVFSContext* ctx, const char* criteria, const char* sort, int offset,
                       int count, unsigned flags, IKTIter** out) override;
    int notifyVFSShutdown() override;

    IKTVFS2* getWrappedVFS() { return vfs_.get(); }
    // Requires: before the adapter is shared between threads.
    void setCopySettings(const KTVFSCopySettings& settings) { copySettings_ = settings; }

  private:
    friend int KTVFSBaseAdapter__new(KTVFSBaseAdapter** out, IKTVFS2* vfs);
    explicit KTVFSBaseAdapter(IKTVFS2* vfs) : vfs_(KTRef<IKTVFS2>::retain(vfs)) {}
    ~KTVFSBaseAdapter() override = default;

    KTRef<IKTVFS2> vfs_;
    KTVFSCopySettings copySettings_;
};

// 0 and a new adapter over vfs (referenced), -6 (ZR_EINVAL) for null, -19 (ZR_ENOMEM).
int KTVFSBaseAdapter__new(KTVFSBaseAdapter** out, IKTVFS2* vfs);

// IKTMetadataFile over an IKTVFSFile (faces IKTMetadataFile and IKTRPCSerializable; getifc also
// answers KTTYPE_CID_KTVFSBASEFILEADAPTER with the adapter itself).
class KTVFSBaseFileAdapter : public KTObjImpl<IKTMetadataFile, IKTRPCSerializable> {
  public:
    int getifc(unsigned iid, void** out) override;
    const char* getID() override { return file_->getID(); }
    int commitChanges(int) override { return 0; }
    int deleteMetadata(unsigned flags) override;
    int copyMetadata(IKTMetadataFile** out, IKTMetadataFile* newParent, const char* name,
                     unsigned flags) override;
    int moveMetadata(IKTMetadataFile* newParent, const char* name, unsigned flags) override;
    // From the file's property map; a text answer stays valid until the next getProperty.
    int getProperty(const char* name, unsigned* type, void** value) override;
    int setProperty(const char* name, const char* value) override;
    int setProperty(const char* name, unsigned type, void* value) override;
    int addChild(IKTMetadataFile* child, unsigned flags) override;
    int removeChild(IKTMetadataFile* child, unsigned flags) override;
    int iterateChildren(IKTIter** out, unsigned flags, const char* sort, const char* criteria,
                        int offset, int count) override;
    const char* getName() override { return file_->getName(); }
    const char* getParentID() override { return file_->getParentID(); }
    const char* getMimeType() override;
    int getFileType() override { return file_->getFileType(); }
    int64_t getFileSize() override;
    int iteratePropKeys(IKTIter** out) override;
    int64_t getCreationTime() override;
    int64_t getModifiedTime() override;
    int setParentID(const char* id) override;
    int setMimeType(const char* type) override;
    int setFileType(int type) override;
    int setFileSize(int64_t size) override;
    int setCreationTime(int64_t ms) override;
    int setModifiedTime(int64_t ms) override;
    // Kind 0 the id; other kinds "XXJ%s-%s" of the kind's name and the id when the file has that
    // resource (the kind name in lower case).
    int getResourceName(int kind, char* buf, unsigned len) override;
    int openMetadataFileStream(int kind, unsigned flags, IKTStream** out, const char* mimetype,
                               const char* options, IKTMetadataFileStreamInfo** info) override;
    int setProperties(IKTMap* properties) override;

    // The wrapped file's own record when it has one, else a table of 19 fields.
    const char* getRPCTypeName() override { return "file"; }
    const KTRPCField* getRPCFields(IKTRPCPath* path) override;
    int getRPCObjectField(int index, unsigned* kttype, void** value) override;
    int getRPCFieldText(int index, char* buffer, int size) override;

    IKTVFSFile* getWrappedFile() { return file_.get(); }

  private:
    friend int KTVFSBaseFileAdapter__new(KTVFSBaseFileAdapter** out, IKTVFS2* vfs,
                                         IKTVFSFile* file);
    KTVFSBaseFileAdapter(IKTVFS2* vfs, IKTVFSFile* file);
    ~KTVFSBaseFileAdapter() override = default;

    KTRef<IKTVFS2> vfs_;
    KTRef<IKTVFSFile> file_;
    KTRef<IKTRPCSerializable> record_;  // the file's own record face, or null
    KTRef<IKTVFSResource> primary_;     // taken at construction, or null
    KTRef<IKTMap> lastProperties_;      // keeps the texts getProperty answered
};

// 0 and a new adapter over file (referenced), -6 (ZR_EINVAL) for a null file, -19 (ZR_ENOMEM).
int KTVFSBaseFileAdapter__new(KTVFSBaseFileAdapter** out, IKTVFS2* vfs, IKTVFSFile* file);
// The adapter behind an old file (its own reference added), or the class-id query's error.
int KTVFSBaseFileAdapter__from(IKTMetadataFile* file, KTVFSBaseFileAdapter** out);

// Yields the new files of the wrapped iterator as file adapters (face IKTIter; getifc also
// answers KTTYPE_CID_KTVFSBASEFILEADAPTERITER).
class KTVFSBaseFileAdapterIter : public KTObjImpl<IKTIter> {
  public:
    KTVFSBaseFileAdapterIter(IKTVFS2* vfs, IKTIter* iter)
        : vfs_(KTRef<IKTVFS2>::retain(vfs)), iter_(KTRef<IKTIter>::retain(iter)) {}
    int getifc(unsigned iid, void** out) override;
    // Asked for IKTMetadataFile or KTTYPE_ANY: the next file in a new adapter (value null: skip
    // one); any other tag goes to the wrapped iterator unchanged.
    int getNext(unsigned* kttype, void** value) override;
    int getNextN(unsigned* kttypes, void** values, int n) override {
        return KTIter__getNextN(this, kttypes, values, n);
    }

  private:
    ~KTVFSBaseFileAdapterIter() override = default;
    KTRef<IKTVFS2> vfs_;
    KTRef<IKTIter> iter_;
};

// IKTMetadataFileStreamInfo over an IKTVFSResource (getifc: IKTObj and
// KTTYPE_CID_KTVFSBASERESOURCEADAPTER).
class KTVFSBaseResourceAdapter : public KTObjImpl<IKTMetadataFileStreamInfo> {
  public:
    explicit KTVFSBaseResourceAdapter(IKTVFSResource* resource)
        : resource_(KTRef<IKTVFSResource>::retain(resource)) {}
    int getifc(unsigned iid, void** out) override;
    // -1 outside 0-5.
    int getResourceType() override;
    const char* getMimeType() override { return resource_->getMimeType(); }
    int64_t getSize() override { return resource_->getSize(); }
    int64_t getCreationTime() override { return resource_->getCreationTime(); }
    int64_t getModifiedTime() override { return resource_->getModifiedTime(); }

  private:
    ~KTVFSBaseResourceAdapter() override = default;
    KTRef<IKTVFSResource> resource_;
};

// ---- reverse: new interfaces over old objects
// ------------------------------------------------------

// IKTVFS2 over an IKTVFS. The KTVFSBase fields come from the old VFS (id, type), the name
// "UNKNOWN" and flags 0.
class KTVFSBaseRevAdapter : public KTVFSBase {
  public:
    // The name of the old VFS's root folder (asked once), or null.
    const char* getVFSName() override;
    int getFileByID(const char* valtoken, const char* id, unsigned flags,
                    IKTVFSFile** out) override;
    // Parent null (the root) or a reverse file adapter of this VFS.
    int createFile(IKTVFSFile* parent, const char* name, IKTVFSFileType_e type, IKTMap* properties,
                   IKTVFSFile** out) override;

    IKTVFS* getWrappedVFS() { return vfs_.get(); }

  private:
    friend int KTVFSBaseRevAdapter__new(KTVFSBaseRevAdapter** out, IKTObj* owner, IKTVFS* vfs);
    KTVFSBaseRevAdapter(IKTObj* owner, IKTVFS* vfs);
    ~KTVFSBaseRevAdapter() override;

    KTRef<IKTObj> owner_;  // the service multiplexer, or null
    KTRef<IKTVFS> vfs_;
    zrmutex_s* nameMutex_ = nullptr;
    bool nameAsked_ = false;  // guarded by nameMutex_; the name never changes once asked
    KTVFSText rootName_;
};

// 0 and a new adapter over vfs (referenced, as the owner), -6 (ZR_EINVAL) for a null VFS,
// -19 (ZR_ENOMEM).
int KTVFSBaseRevAdapter__new(KTVFSBaseRevAdapter** out, IKTObj* owner, IKTVFS* vfs);

// IKTVFSFile over an IKTMetadataFile. Resource slots 0, 1, 2 and 4 are filled at construction
// from the variants the old file can open.
class KTVFSBaseFileRevAdapter : public KTVFSBaseFile {
  public:
    // The stored time when above 0, else the primary resource's.
    int64_t getModifiedTime() override;
    int64_t getCreationTime() override;
    // A new map "PROPMAP": the old file's properties, then the texts of its record "file"
    // (a property wins over a record field of the same key).
    int getProperties(IKTMap** out) override;
    // The old VFS's lookup of one name below this folder; a name holding "/" or "\" names no
    // child: -3 (ZR_ENOENT).
    int getChild(const char* name, IKTVFSFile** out) override;
    int iterateChildren(IKTIter** out, unsigned flags, const char* sort, const char* criteria,
                        int offset, int count) override;
    int deleteFile(int recursive) override;
    // An existing resource as getResource; kinds 0, 1, 2 and 4 are made (empty) when missing.
    int createResource(IKTVFSResourceType_e kind, IKTVFSResource** out) override;

    IKTMetadataFile* getWrappedFile() { return file_.get(); }

  private:
    friend int KTVFSBaseFileRevAdapter__new(KTVFSBaseFileRevAdapter** out, IKTVFS* vfs,
                                            IKTMetadataFile* file);
    KTVFSBaseFileRevAdapter(IKTVFS* vfs, IKTMetadataFile* file);
    ~KTVFSBaseFileRevAdapter() override;
    void fillResources();
    int makeResource(int kind, IKTMetadataFileStreamInfo* info);

    KTRef<IKTVFS> vfs_;
    KTRef<IKTMetadataFile> file_;
};

// 0 and a new adapter over file (referenced), -6 (ZR_EINVAL) for a null file, -19 (ZR_ENOMEM).
int KTVFSBaseFileRevAdapter__new(KTVFSBaseFileRevAdapter** out, IKTVFS* vfs, IKTMetadataFile* file);

// One variant of an old file as an IKTVFSResource. Fields are a snapshot taken at construction;
// the getters read live from the stream info (or the old file without one).
class KTVFSBaseResourceRevAdapter : public KTVFSBaseResource {
  public:
    KTVFSBaseResourceRevAdapter(IKTMetadataFile* file, IKTMetadataFileStreamInfo* info,
                                IKTVFS* vfs);
    int getResourceType() override;
    const char* getMimeType() override;
    int64_t getSize() override;
    int64_t getCreationTime() override;
    int64_t getModifiedTime() override;
    // Adds "fsize=" of the known size to the options unless they hold one.
    int openStream(unsigned flags, const char* options, IKTStream** out) override;
    // Stored only in a KTVFSBaseMetadataFileStreamInfo (a MIME type cut to 127 characters);
    // otherwise -27 (ZR_EROFS).
    int setMimeType(const char* type) override;
    int setSize(int64_t size) override;
    int setCreationTime(int64_t ms) override;
    int setModifiedTime(int64_t ms) override;

  private:
    ~KTVFSBaseResourceRevAdapter() override = default;
    // The stream info when it is the plain record, else null.
    KTVFSBaseMetadataFileStreamInfo* plainInfo();

    KTRef<IKTMetadataFile> file_;
    KTRef<IKTMetadataFileStreamInfo> info_;
    KTRef<IKTVFS> vfs_;
};

// An old stream handed out by a reverse resource; every stream operation goes to it unchanged.
// getifc answers IKTObj and IKTStream, anything else -16 (ZR_EUNSUPP) without a log line.
class KTVFSBaseStreamRevAdapter : public KTObjImpl<IKTStream> {
  public:
    KTVFSBaseStreamRevAdapter(IKTStream* stream, IKTVFSResource* resource)
        : stream_(KTRef<IKTStream>::retain(stream)),
          resource_(KTRef<IKTVFSResource>::retain(resource)) {}
    int getifc(unsigned iid, void** out) override;
    int read(void* buf, int len) override { return stream_->read(buf, len); }
    int write(const void* buf, int len) override { return stream_->write(buf, len); }
    int64_t seek(int64_t offset, int whence) override { return stream_->seek(offset, whence); }
    int sync() override { return stream_->sync(); }
    int close() override { return stream_->close(); }
    int64_t sendTo(IKTStream* dst, int64_t size) override { return stream_->sendTo(dst, size); }

  private:
    ~KTVFSBaseStreamRevAdapter() override = default;
    KTRef<IKTStream> stream_;
    KTRef<IKTVFSResource> resource_;
};

// Yields the old files of the wrapped iterator as reverse file adapters.
class KTVFSBaseFileRevAdapterIter : public KTObjImpl<IKTIter> {
  public:
    KTVFSBaseFileRevAdapterIter(IKTVFS* vfs, IKTIter* iter)
        : vfs_(KTRef<IKTVFS>::retain(vfs)), iter_(KTRef<IKTIter>::retain(iter)) {}
    int getifc(unsigned iid, void** out) override;
    // Asked for IKTVFSFile or KTTYPE_ANY: the next old file in a new reverse adapter (value null:
    // skip one); other tags pass through.
    int getNext(unsigned* kttype, void** value) override;
    int getNextN(unsigned* kttypes, void** values, int n) override {
        return KTIter__getNextN(this, kttypes, values, n);
    }

  private:
    ~KTVFSBaseFileRevAdapterIter() override = default;
    KTRef<IKTVFS> vfs_;
    KTRef<IKTIter> iter_;
};
