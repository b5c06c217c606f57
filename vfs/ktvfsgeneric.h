// ktvfsgeneric: the base classes of the old VFS generation: KTVFSGeneric (the parts of IKTVFS
//   that do not depend on where files live, above all the stream copy between a file and a
//   stream with its 128 KiB loop, progress, cancel and stall limit), KTVFSMetadata (every field
//   of a file object, loaded lazily through the concrete VFS's loader, the variant rules and the
//   record "file"), KTVFSResource (one variant), and the preview and thumbnail helpers that write
//   a transcoder's output into a file's variants.
// Threads: a VFS may be called from any thread; a file object is used by one thread at a time
//   (its lazy load takes no lock). The copy blocks on its streams and, between retries of a
//   stalled stream, sleeps briefly; it never holds a lock.
// Ownership: objects start with one reference. A file holds its loader and its four variants;
//   a VFS holds its helper object. The copy closes and releases every stream it opened, on every
//   path; streams it is handed stay the caller's.
// Errors: 0 on success; -4 (ZR_ENOTIMPL) an operation the base does not offer (logged), -6
//   (ZR_EINVAL) a missing file or stream, -18 (ZR_ECANCELED) cancelled between reads, -24 (ZR_EOF)
//   a source that ended before the announced size, -11 (ZR_ETIMEDOUT) a stream that moved no
//   byte for the stall limit; otherwise the first error of an open, seek, read or write.
// Why a stall limit: a client that stops sending mid-upload must not hold a pool thread for
//   ever, and a destination that takes nothing must not spin a CPU.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vfs/ktvfs.h"
#include "vfs/xcode/kttranscode.h"

class KTVFSMetadata;

// The concrete VFS's helper that KTVFSMetadata calls.
class IKTVFSMetadataLoader : public IKTObj {
  public:
    // The children of file `id` as IKTMetadataFile objects (count -1: all).
    virtual int listChildren(IKTIter** out, const char* id, unsigned flags, const char* criteria,
                             const char* sort, int offset, int count) = 0;
    // Fills the fields of `file` (its name at least, which marks it loaded).
    virtual int loadMetadata(KTVFSMetadata* file) = 0;
    // Fills the variants of `file` (thumbnail, preview, stream) for a store that finds them
    // apart from the rest of its record: called once per object, after loadMetadata, when a
    // variant is first asked for, so that a plain download never looks for them. The default
    // adds none (a store that fills them in loadMetadata).
    virtual int loadVariants(KTVFSMetadata*) { return 0; }
};

// One variant of an old-generation file: a MIME type and a location (the concrete VFS's
// reference to the bytes, such as the path of a derived file). getifc answers IKTObj only.
class KTVFSResource : public KTObjImpl<IKTObj> {
  public:
    int getifc(unsigned iid, void** out) override;
    const char* getMimeType() { return mimeType_.get(); }
    const char* getLocation() { return location_.get(); }

  private:
    friend int KTVFSResource__new(KTVFSResource** out, const char* mimeType, const char* location);
    KTVFSResource() = default;
    ~KTVFSResource() override = default;
    KTVFSText mimeType_;
    KTVFSText location_;
};

// Both texts copied (each may be null). 0, or -19 (ZR_ENOMEM) with *out null.
int KTVFSResource__new(KTVFSResource** out, const char* mimeType, const char* location);

// The copy's limits; the composition root fills them from the settings table.
struct KTVFSCopySettings {
    int msStallLimit = 300000;  // a stream that moves no byte for this long ends the copy:
                                // -11 (ZR_ETIMEDOUT)
};

// Base of old-generation file objects (faces IKTMetadataFile and IKTRPCSerializable; getifc
// answers IKTObj, IKTMetadataFile and IKTRPCSerializable, anything else -3 (ZR_ENOENT)). getID
// answers without loading; every other getter first has the loader load the file while its name is
// still null. The operations a concrete class must supply log "Base class doesn't implement"
// (tag "VFSMEM") and answer -4 (ZR_ENOTIMPL).
class KTVFSMetadata : public KTObjImpl<IKTMetadataFile, IKTRPCSerializable> {
  public:
    int getifc(unsigned iid, void** out) override;

    const char* getID() override { return id_.get(); }
    int commitChanges(int) override { return 0; }
    int deleteMetadata(unsigned flags) override;
    int copyMetadata(IKTMetadataFile** out, IKTMetadataFile* newParent, const char* name,
                     unsigned flags) override;
    int moveMetadata(IKTMetadataFile* newParent, const char* name, unsigned flags) override;
    int getProperty(const char*, unsigned*, void**) override { return ZR_ENOENT; }
    int setProperty(const char* name, const char* value) override;
    int setProperty(const char* name, unsigned type, void* value) override;
    int addChild(IKTMetadataFile* child, unsigned flags) override;
    int removeChild(IKTMetadataFile* child, unsigned flags) override;
    // The loader's listing of this file's id; without a loader logged, -3 (ZR_ENOENT).
    int iterateChildren(IKTIter** out, unsigned flags, const char* sort, const char* criteria,
                        int offset, int count) override;
    const char* getName() override;
    const char* getParentID() override;
    // The type of the variant the id names ("XXJTN-": thumbnail, else preview, else primary;
    // "XXJPV-": preview, else primary; "XXJST-": stream, else primary; others the primary) when
    // that variant has one (an empty text counts); else the MIME type field.
    const char* getMimeType() override;
    int getFileType() override;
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
    // Kind 0 the id; 1 "XXJTN-" + id with a thumbnail or preview; 2 "XXJPV-" + id with a preview;
    // 4 "XXJST-" + id with a stream; else -3 (ZR_ENOENT).
    int getResourceName(int kind, char* buf, unsigned len) override;
    int openMetadataFileStream(int kind, unsigned flags, IKTStream** out, const char* mimetype,
                               const char* options, IKTMetadataFileStreamInfo** info) override;
    // Every text or string-object entry through the text setProperty; others logged. Always 0.
    int setProperties(IKTMap* properties) override;

    virtual const char* getOwnerID();
    virtual const char* getOrigin();
    virtual double getLatitude();  // 360.0 unset
    virtual double getLongitude();
    virtual const char* getDescription();
    virtual int32_t getPrivate();  // -1 unknown
    virtual int32_t getFavorite();
    virtual int32_t getImportance();
    virtual int32_t getChildCount();
    virtual int setOrigin(const char* origin);
    virtual int setLatitude(double value);
    virtual int setLongitude(double value);
    virtual int setDescription(const char* text);
    virtual int setPrivate(int32_t value);
    virtual int setFavorite(int32_t value);
    virtual int setImportance(int32_t value);
    virtual int setChildCount(int32_t value);

    // The linked-file hook of link objects (type 3): a store that can find the file a link
    // names fills the linked record once; the base has no store and answers -4 (ZR_ENOTIMPL).
    virtual int loadLinkedFile();
    // The linked record (borrowed, valid while this object lives), or null.
    KTVFSMetadata* getLinkedFile() { return linkedFile_.get(); }

    // The record "file": the key table of KTVFSFile__chooseFields, texts of fields 0-30; the
    // base has no object fields (-3 (ZR_ENOENT)).
    const char* getRPCTypeName() override { return "file"; }
    const KTRPCField* getRPCFields(IKTRPCPath* path) override;
    int getRPCObjectField(int index, unsigned* kttype, void** value) override;
    // fieldText copied out.
    int getRPCFieldText(int index, char* buffer, int size) override;
    // The text of field `index` of the record "file" as a view: into the record's own storage,
    // or into scratch for numbers, joined texts and properties; no value with the code
    // getRPCFieldText answers. What a subclass changes about a field it changes here.
    virtual KTRPCFieldText fieldText(int index, KTRPCTextScratch* scratch);

    // Times of the store's record, ms.
    int64_t getRecordCreationTime();
    int64_t getRecordChangeTime();
    // Whom the changes made to this object are made for (borrowed; null: the system's own
    // work): what only an owner may change is judged against the token this caller named. Set
    // and cleared by KTVFSChangesBy.
    void setChanger(const KTRPCCaller* caller) { changer_ = caller; }

  protected:
    // The loader (may be null) is referenced, the id copied (may be null).
    KTVFSMetadata(IKTVFSMetadataLoader* loader, const char* id);
    ~KTVFSMetadata() override = default;
    // Has the loader fill the fields while the name is still null.
    void load();
    // load, then once per object the loader's loadVariants: before any read of the variants.
    void loadVariants();
    // The variant of `kind` (0, 1, 2 or 4), borrowed; null when absent.
    KTVFSResource* variant(int kind);
    // This class's own fieldText of every text row of `fields` (a subclass's changes left out),
    // as getRPCFieldTexts hands them over.
    void baseFieldTexts(const KTRPCField* fields, int count, KTRPCFieldText* texts,
                        KTRPCTextScratch* scratch);
    // A text property as text (a copy in scratch); -3 (ZR_ENOENT) when absent.
    KTRPCFieldText propertyView(const char* name, KTRPCTextScratch* scratch);

    // The fields, filled by the concrete class (directly, or from its loader).
    KTRef<IKTVFSMetadataLoader> loader_;
    KTVFSText id_;
    KTVFSText name_;  // null: not loaded yet
    KTVFSText parentId_;
    KTVFSText mimeType_;
    int32_t type_ = KTVFS_TYPE_FILE;
    int64_t size_ = -1;
    int64_t ctime_ = 0;
    int64_t mtime_ = 0;
    KTVFSText ownerId_;
    KTVFSText origin_;
    double latitude_ = 360.0;
    double longitude_ = 360.0;
    int64_t dbctime_ = 0;
    int64_t dbmtime_ = 0;
    KTVFSText description_;
    int32_t private_ = -1;
    int32_t favorite_ = -1;
    int32_t importance_ = -1;
    int32_t childCount_ = -1;
    KTRef<KTVFSResource> primary_;
    KTRef<KTVFSResource> thumbnail_;
    KTRef<KTVFSResource> preview_;
    KTRef<KTVFSResource> stream_;
    KTRef<KTVFSMetadata> linkedFile_;
    bool variantsLoaded_ = false;

    const KTRPCCaller* changer() const { return changer_; }

  private:
    // The MIME type as the record's "mimetype" gives it (files and links only); null otherwise.
    const char* recordMimeType();
    KTRPCFieldText baseFieldText(int index, KTRPCTextScratch* scratch);
    const KTRPCCaller* changer_ = nullptr;
};

// While it lives, the changes made to `file` are made for `caller` (KTVFSMetadata::setChanger;
// both borrowed, a file of another class is left alone). Requires: the holder alone uses the file
// meanwhile, as every file object is used by one thread at a time.
class KTVFSChangesBy {
  public:
    KTVFSChangesBy(IKTMetadataFile* file, const KTRPCCaller* caller)
        : file_(dynamic_cast<KTVFSMetadata*>(file)) {
        if (file_) file_->setChanger(caller);
    }
    ~KTVFSChangesBy() {
        if (file_) file_->setChanger(nullptr);
    }
    KTVFSChangesBy(const KTVFSChangesBy&) = delete;
    KTVFSChangesBy& operator=(const KTVFSChangesBy&) = delete;

  private:
    KTVFSMetadata* file_;
};

// Base of old-generation VFSs (face IKTVFS; getifc answers IKTObj and IKTVFS, else -3 (ZR_ENOENT)).
// getVFSID, lookupPath, getFileByID, createObject, copyObject, moveObject, openStream and
// statFS are left to the concrete class.
class KTVFSGeneric : public KTObjImpl<IKTVFS> {
  public:
    int getifc(unsigned iid, void** out) override;
    const char* getVFSType() override { return "UNKNOWN"; }
    int getFileByPath(const char* valtoken, const char* path, unsigned flags,
                      IKTMetadataFile** folder, IKTMetadataFile** object, char* missing,
                      unsigned missinglen) override;
    // The object's deleteMetadata(flags).
    int deleteObject(const char* valtoken, IKTMetadataFile* parent, IKTMetadataFile* object,
                     unsigned flags) override;
    // Opens ctx->object's primary content (0x3002 for offset -1, else 0x1002, "fsize=" when the
    // size is known), sets ctx->mimetype when given, seeks to an offset above 0 and copies:
    // without a tracker through the source's sendTo, else by the 128 KiB loop that reports every
    // write to the tracker and asks it for a canceller between reads. This base writes in place,
    // so a whole write that fails leaves what it wrote. Without ctx->object (offset -1 only) it
    // makes the file named ctx->path in ctx->folder (null: the root) first, deletes it when the
    // copy fails, and on success hands it back in ctx->object (a reference the caller drops).
    int pushStream(KTVFSContext* ctx, IKTStream* source, int64_t offset, int64_t size, int reserved,
                   IKTVFSProgressTracker* tracker) override;
    int pushStream(const char* valtoken, IKTMetadataFile* file, IKTStream* source, int64_t offset,
                   int64_t size, int reserved, IKTVFSProgressTracker* tracker) override;
    // Opens ctx->object through openStream(file, 1), seeks, copies by sendTo or the loop.
    int pullStream(KTVFSContext* ctx, IKTStream* destination, int64_t offset, int64_t size,
                   int reserved) override;
    int pullStream(const char* valtoken, IKTMetadataFile* file, IKTStream* destination,
                   int64_t offset, int64_t size, int reserved) override;
    KTProperties* getVFSProperties() override { return nullptr; }
    IKTIter* prepareBulkResponse(IKTIter* files) override;

    // Requires: before the VFS is shared between threads.
    void setCopySettings(const KTVFSCopySettings& settings) { copySettings_ = settings; }
    const KTVFSCopySettings& getCopySettings() const { return copySettings_; }

  protected:
    KTVFSGeneric() = default;
    ~KTVFSGeneric() override = default;
    // The one object of the concrete VFS this base keeps (referenced; null clears).
    void setHelper(IKTObj* helper) { helper_ = KTRef<IKTObj>::retain(helper); }
    IKTObj* getHelper() { return helper_.get(); }

  private:
    KTRef<IKTObj> helper_;
    KTVFSCopySettings copySettings_;
};

// The path walk of old VFSs that find a folder's children by listing them.
// Resolves ctx->path below ctx->folder (null: vfs->getFileByID(ctx->valtoken, "0", flags)):
// leading "/" and "./" are skipped, a component beginning with ".." answers -6 (ZR_EINVAL), each
// component is found by listing the folder (an exact name first, else one differing in ASCII case).
// On return ctx->folder and ctx->object each hold a reference the caller drops (the input
// folder is borrowed: the walk takes its own reference first), also after a failure. When a
// component before the last is missing, the path from it on goes to missing (when given).
int KTVFS__lookupPathByListing(IKTVFS* vfs, KTVFSContext* ctx, unsigned flags, char* missing,
                               unsigned missinglen);

// The stream copies behind both pushStream forms of KTVFSGeneric and of the forward adapter:
// the destination is opened by the file's openMetadataFileStream (with the context's MIME type
// and "fsize=") when openByFile is set, else by vfs->openStream; it is closed on every path.
// Without ctx->object, the new file as KTVFSGeneric::pushStream makes it.
int KTVFSGeneric__push(IKTVFS* vfs, KTVFSContext* ctx, IKTStream* source, int64_t offset,
                       int64_t size, IKTVFSProgressTracker* tracker,
                       const KTVFSCopySettings& settings, bool openByFile);
// The copy into an opened destination that both pushStream forms make, for a VFS that opens its
// destination itself: seeks to an offset above 0, then copies `size` bytes (-1: to the source's
// end), reporting to the tracker under fileId. The destination stays open.
int KTVFSGeneric__copyInto(IKTStream* destination, IKTStream* source, const char* fileId,
                           int64_t offset, int64_t size, IKTVFSProgressTracker* tracker,
                           const KTVFSCopySettings& settings);
// The copy out of ctx->object, opened by vfs->openStream(file, 1) and closed on every path.
int KTVFSGeneric__pull(IKTVFS* vfs, KTVFSContext* ctx, IKTStream* destination, int64_t offset,
                       int64_t size, const KTVFSCopySettings& settings);
// getFileByPath as every old VFS answers it: lookupPath on a fresh context, then folder and
// object to the outs that are given (the others are released).
int KTVFS__getFileByPath(IKTVFS* vfs, const char* valtoken, const char* path, unsigned flags,
                         IKTMetadataFile** folder, IKTMetadataFile** object, char* missing,
                         unsigned missinglen);
// A zeroed context naming the caller's credential and one file.
inline KTVFSContext KTVFSContext__forFile(const char* valtoken, IKTMetadataFile* file) {
    KTVFSContext ctx{};
    ctx.valtoken = valtoken;
    ctx.object = file;
    return ctx;
}

// Preview size (the settings "xcode.preview.width" and "xcode.preview.height"); a width below
// 640 or a height below 480 is taken as 1400.
struct KTVFSPreviewSettings {
    int width = 1400;
    int height = 1400;
};
// Replaces the process-wide preview settings (any thread; a helper running reads either).
void KTVFSMetadata__setPreviewSettings(const KTVFSPreviewSettings& settings);

// Runs the transcoder (sink may be null) and writes its output into variant `kind` of the file
// (opened with 0x3002 and the transcoder's "mimetype"). 0 or the first error.
int KTVFSMetadata__writeResource(IKTVFS* vfs, IKTMetadataFile* file, int kind,
                                 IKTTranscode* transcoder, IKTTranscodeEventSink* sink);
// Makes the preview (a JPEG fitted into the preview size) and, when that worked and the source
// rewinds to 0, the thumbnail (a JPEG of 160 x 160, cropped; from the preview's decoded pixels
// where its transcoder hands them on) of an image file. source null: the
// file's primary content is opened through the VFS. workFolder is passed to the transcoder lookup
// unchanged. 0 or the first error.
int KTVFSMetadata__makePreviewAndThumbnail(IKTVFS* vfs, IKTMetadataFile* file, IKTStream* source,
                                           const char* sourceMimeType, const char* workFolder);

// A derived file made and not yet written: its variant kind, MIME type and bytes.
struct KTVFSDerivedImage {
    int kind = 0;
    std::string mimeType;
    std::string bytes;
};
// The pixel work of makePreviewAndThumbnail without its writes, so that several files may be
// converted on several threads while their writes stay on the catalogue's thread: *out gets the
// preview and then (when the source rewinds to 0) the thumbnail, made in memory from one decode
// where the transcoder allows. Touches no catalogue and no file but the source. 0 or the first
// error; what was made before it stays in *out.
int KTVFSMetadata__renderPreviewAndThumbnail(std::vector<KTVFSDerivedImage>* out, IKTStream* source,
                                             const char* sourceMimeType, const char* workFolder);
// Writes each made image into its variant of the file (opened with 0x3002 and its MIME type), in
// order, and closes them all only once every one is written (a close stamps the file's row). 0
// or the first error (the images after it are not written; those opened are closed).
int KTVFSMetadata__storeDerived(IKTMetadataFile* file, const std::vector<KTVFSDerivedImage>& made);
