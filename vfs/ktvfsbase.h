// ktvfsbase: the base classes of the new VFS generation: KTVFSBase (IKTVFS2), KTVFSBaseFile
//   (IKTVFSFile and the new form of the record "file"), KTVFSBaseResource (IKTVFSResource) and
//   the plain variant description KTVFSBaseMetadataFileStreamInfo. They hold the common fields
//   and give the base answers for what a concrete class does not implement.
// Threads: fields are set at construction and read from any thread; setVFSName and the
//   setters of KTVFSBaseMetadataFileStreamInfo belong to the object's one user.
// Ownership: objects start with one reference. A file holds one reference per filled resource
//   slot and releases them when destroyed. Getters of objects hand out new references.
// Errors: a base answer of -27 (ZR_EROFS) means the object cannot be changed, -4 (ZR_ENOTIMPL)
//   that the operation is not offered (both logged); -3 (ZR_ENOENT) absent.
// Why the base answers log: a caller reaching a base answer found a class that does not offer
//   something it expected; the line names the operation.
#pragma once

#include "vfs/ktvfs.h"

// Faces IKTObj and IKTVFS2. getFileByID is left to every concrete VFS.
class KTVFSBase : public KTObjImpl<IKTVFS2> {
  public:
    // Answers IKTObj and IKTVFS2; other ids are logged (tag "VFSBASE") and answer -3 (ZR_ENOENT).
    int getifc(unsigned iid, void** out) override;
    const char* getVFSID() override { return id_.get(); }
    const char* getVFSType() override { return type_.get(); }
    const char* getVFSName() override { return name_.get(); }
    int getVFSFlags() override { return flags_; }
    int getVFSProperties(IKTMap** out) override;
    int moveFile(IKTVFSFile* file, IKTVFSFile* newParent, const char* name,
                 IKTVFSFile** out) override;
    int copyFile(IKTVFSFile* file, IKTVFSFile* destinationFolder, const char* name, int flags,
                 IKTVFSFile** out) override;
    int searchFiles(IKTIter** out, unsigned flags, const char* criteria, const char* sort,
                    int offset, int count) override;
    int createFile(IKTVFSFile* parent, const char* name, IKTVFSFileType_e type, IKTMap* properties,
                   IKTVFSFile** out) override;
    // Replaces the name by a copy (null clears it); 0. The old text must no longer be in use.
    int setVFSName(const char* name) override { return name_.set(name); }
    void reserved1() override {}
    int reserved2(int) override { return ZR_ENOTIMPL; }
    int64_t getMetaVersion() override;

  protected:
    // The texts are copied (each may be null).
    KTVFSBase(const char* id, const char* type, const char* name, int flags);
    ~KTVFSBase() override = default;
    // For classes that learn their fields after construction (the reverse adapter).
    void setFields(const char* id, const char* type, const char* name, int flags);

  private:
    KTVFSText id_;
    KTVFSText type_;
    KTVFSText name_;
    int flags_;
};

// Faces IKTVFSFile and IKTRPCSerializable (the new form of the record "file", 22 fields).
class KTVFSBaseFile : public KTObjImpl<IKTVFSFile, IKTRPCSerializable> {
  public:
    // Answers IKTObj, IKTVFSFile and IKTRPCSerializable; other ids are logged (tag "VFSBFILE")
    // and answer -3 (ZR_ENOENT).
    int getifc(unsigned iid, void** out) override;
    const char* getID() override { return id_.get(); }
    const char* getParentID() override { return parentId_.get(); }
    const char* getName() override { return name_.get(); }
    int getFileType() override { return type_; }
    const char* getMediaType() override { return mediaType_.get(); }
    int64_t getOrigTime() override { return origTime_; }
    int64_t getModifiedTime() override { return mtime_; }
    int64_t getCreationTime() override { return ctime_; }
    int getProperties(IKTMap** out) override;
    int getResource(IKTVFSResourceType_e kind, IKTVFSResource** out) override;
    // The first child whose name equals `name`; an exact match wins over one that differs only
    // in ASCII letter case (on Linux "a" and "A" may be siblings). -3 (ZR_ENOENT) when none.
    int getChild(const char* name, IKTVFSFile** out) override;
    int iterateChildren(IKTIter** out, unsigned flags, const char* sort, const char* criteria,
                        int offset, int count) override;
    int searchChildren(IKTIter** out, unsigned flags, const char* criteria, const char* sort,
                       int offset, int count) override;
    // Text values go to the text form; other types -27 (ZR_EROFS).
    int setProperty(const char* name, unsigned type, void* value) override;
    int setProperty(const char* name, const char* value) override;
    int deleteFile(int recursive) override;
    int removeChild(IKTVFSFile* child, int recursive) override;
    int createChild(const char* name, IKTVFSFileType_e type, IKTMap* properties,
                    IKTVFSFile** out) override;
    int createResource(IKTVFSResourceType_e kind, IKTVFSResource** out) override;
    int64_t getMetaVersion() override;

    const char* getRPCTypeName() override { return "file"; }
    const KTRPCField* getRPCFields(IKTRPCPath* path) override;
    // Field 18 ("properties"): the map of getProperties.
    int getRPCObjectField(int index, unsigned* kttype, void** value) override;
    int getRPCFieldText(int index, char* buffer, int size) override;

  protected:
    // Each text is copied when not null.
    KTVFSBaseFile(const char* id, const char* parentId, const char* name, IKTVFSFileType_e type,
                  const char* mediaType, int64_t origTime);
    ~KTVFSBaseFile() override;
    // Fills slot `kind` with a new reference on `resource` (null empties it); the old one is
    // released. -6 (ZR_EINVAL) outside 0-5.
    int setResource(int kind, IKTVFSResource* resource);
    void setTimes(int64_t ctime, int64_t mtime) {
        ctime_ = ctime;
        mtime_ = mtime;
    }

  private:
    // The "mimetype" field: the first of primary, stream, preview; else the "mime" property;
    // else the type of the name.
    int mimeTypeText(char* buffer, int size);

    KTVFSText id_;
    KTVFSText parentId_;
    KTVFSText name_;
    IKTVFSFileType_e type_;
    KTVFSText mediaType_;
    int64_t origTime_;
    int64_t mtime_ = 0;
    int64_t ctime_ = 0;
    IKTVFSResource* resources_[KTVFS_RES_COUNT] = {};  // one reference each
};

// Faces IKTObj and IKTVFSResource. openStream is left to every concrete resource.
class KTVFSBaseResource : public KTObjImpl<IKTVFSResource> {
  public:
    // Answers IKTObj and IKTVFSResource; other ids are logged (tag "BASEREZ") and answer
    // -3 (ZR_ENOENT).
    int getifc(unsigned iid, void** out) override;
    int getResourceType() override { return kind_; }
    const char* getMimeType() override { return mimeType_.get(); }
    int64_t getSize() override { return size_; }
    int64_t getCreationTime() override { return ctime_; }
    int64_t getModifiedTime() override { return mtime_; }
    int setMimeType(const char*) override { return ZR_EROFS; }
    int setSize(int64_t) override { return ZR_EROFS; }
    int setCreationTime(int64_t) override { return ZR_EROFS; }
    int setModifiedTime(int64_t) override { return ZR_EROFS; }
    int reserved() override { return ZR_EROFS; }

  protected:
    KTVFSBaseResource(IKTVFSResourceType_e kind, const char* mimeType, int64_t size, int64_t mtime,
                      int64_t ctime);
    ~KTVFSBaseResource() override = default;

    IKTVFSResourceType_e kind_;
    KTVFSText mimeType_;
    int64_t size_;
    int64_t mtime_;
    int64_t ctime_;
};

enum { KTVFS_STREAMINFO_MIME_MAX = 127 };

// A plain IKTMetadataFileStreamInfo record; getifc answers IKTObj and its class id
// (KTTYPE_CID_KTVFSBASEMETADATAFILESTREAMINFO), any other id -3 (ZR_ENOENT) without a log line. The
// adapters recognise it by the class id and set its fields directly.
class KTVFSBaseMetadataFileStreamInfo : public KTObjImpl<IKTMetadataFileStreamInfo> {
  public:
    KTVFSBaseMetadataFileStreamInfo() = default;
    int getifc(unsigned iid, void** out) override;
    int getResourceType() override { return kind; }
    const char* getMimeType() override { return mimeType; }
    int64_t getSize() override { return size; }
    int64_t getCreationTime() override { return ctime; }
    int64_t getModifiedTime() override { return mtime; }
    // Copies at most KTVFS_STREAMINFO_MIME_MAX characters (null empties it).
    void setMimeTypeText(const char* type);

    int32_t kind = 0;
    char mimeType[KTVFS_STREAMINFO_MIME_MAX + 1] = {};
    int64_t size = -1;
    int64_t mtime = -1;
    int64_t ctime = -1;

  private:
    ~KTVFSBaseMetadataFileStreamInfo() override = default;
};
