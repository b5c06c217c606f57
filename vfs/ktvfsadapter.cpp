// Adapters between the VFS generations, and the listing path walk of old VFSs.
#include "vfs/ktvfsadapter.h"

#include <strings.h>

#include <cstring>
#include <new>
#include <string>

#include "core/ktstr.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"
#include "runtime/zrwin32.h"

// Both strings are printf formats. The first takes the interface id as an unsigned number, the
// second a method name as text, so a new use must pass the matching argument type.
#define UNSUPPORTED_IFC "*** Asked for interface 0x%x that we don't support!\n"
#define ADAPTER_NOT_IMPLEMENTED "Base adapter doesn't implement '%s'\n"

namespace {

// Lets a stub log its name and return ZR_ENOTIMPL in one statement.
int adapterNotImplemented(const char* what) {
    zrlog__print("BFADAPT", ZRLOG_WARNING, ADAPTER_NOT_IMPLEMENTED, what);
    return ZR_ENOTIMPL;
}

// The new file inside an old file that must be one of the forward file adapters.
int unwrap(IKTMetadataFile* file, KTRef<KTVFSBaseFileAdapter>* adapter) {
    // On success the caller's KTRef takes over the reference that getifc added, so it must not be
    // released by hand. A file of another class fails with whatever error its getifc gives.
    if (!file) return ZR_EINVAL;
    return KTVFSBaseFileAdapter__from(file, adapter->put());
}

// Hands `file` out in a new forward adapter when out is given.
int wrapFile(IKTVFS2* vfs, IKTVFSFile* file, IKTMetadataFile** out) {
    // A null out means the caller does not want the file, so no adapter is built and the call
    // succeeds. When building fails, *out keeps its old value.
    if (!out) return 0;
    KTVFSBaseFileAdapter* adapter = nullptr;
    int rc = KTVFSBaseFileAdapter__new(&adapter, vfs, file);
    if (rc != 0) return rc;
    *out = adapter;
    return 0;
}

// Counterpart of wrapFile for old files. Skipping the work for a null out matters more here:
// building a reverse adapter opens streams on the old file, and destroying it commits that file.
int wrapRevFile(IKTVFS* vfs, IKTMetadataFile* file, IKTVFSFile** out) {
    if (!out) return 0;
    KTVFSBaseFileRevAdapter* adapter = nullptr;
    int rc = KTVFSBaseFileRevAdapter__new(&adapter, vfs, file);
    if (rc != 0) return rc;
    *out = adapter;
    return 0;
}

// Every text or string-object entry of the map through setText; other types logged.
template <class SetText>
void setTextProperties(IKTMap* properties, const char* id, const char* tag, SetText setText) {
    KTRef<IKTIter> keys;
    // A null map, a failed iterator call and a missing iterator all end the walk silently, with
    // nothing set.
    if (!properties || properties->newIterator(keys.put()) != 0 || !keys) return;
    for (;;) {
        // The tag is both input and output of getNext: it names the wanted type and may be
        // overwritten. It is therefore set again on each pass, as is the value tag below.
        unsigned keyTag = KTTYPE_STRING;
        void* key = nullptr;
        if (keys->getNext(&keyTag, &key) != 0) break;
        const char* name = static_cast<const char*>(key);
        unsigned kt = KTTYPE_ANY;
        void* value = nullptr;
        if (!name || properties->get(name, &kt, &value) != 0) continue;
        // An object value arrives with a reference, which held releases at the end of the pass. A
        // plain text value is not an object, so held stays null for it.
        KTRef<IKTObj> held(KTTYPE__isObject(kt) ? static_cast<IKTObj*>(value) : nullptr);
        KTRef<IKTStr> text;
        if (kt == KTTYPE_STRING) {
            setText(name, static_cast<const char*>(value));
        } else if (held && text.query(held.get(), KTTYPE_IID_IKTSTR) == 0) {
            // The characters belong to the string object, which text keeps alive until the pass
            // ends. setText has to finish with them before it returns.
            setText(name, text->getString());
        } else {
            // An entry of another type is dropped with a warning and the walk goes on. With one
            // text and one number in the map, the text is still set.
            zrlog__print(tag, ZRLOG_WARNING,
                         "setProperties('%s', '%s') -- INVALID PROPERTY TYPE: 0x%x\n", id ? id : "",
                         name, kt);
        }
    }
}

}  // namespace

// ---- KTVFSBaseAdapter
// ------------------------------------------------------------------------------

int KTVFSBaseAdapter__new(KTVFSBaseAdapter** out, IKTVFS2* vfs) {
    *out = nullptr;
    // By now *out has been cleared, so it reads null after any failure. It is written without a
    // test, so out itself must not be null.
    if (!vfs) return ZR_EINVAL;
    *out = new (std::nothrow) KTVFSBaseAdapter(vfs);
    return *out ? 0 : ZR_ENOMEM;
}

// Each interface is a separate base with its own address inside the object, so every case casts to
// the exact face the caller will read from the void pointer. The class id is answered with the
// IKTVFS face, and a caller casting to the class has to go through that face first.
int KTVFSBaseAdapter::getifc(unsigned iid, void** out) {
    switch (iid) {
        case KTTYPE_IID_IKTOBJ:
        case KTTYPE_IID_IKTVFS:
        case KTTYPE_CID_KTVFSBASEADAPTER:
            return KTObj__answer(static_cast<IKTVFS*>(this), out);
        case KTTYPE_IID_IKTVFSADVSEARCHABLE:
            return KTObj__answer(static_cast<IKTVFSAdvSearchable*>(this), out);
        case KTTYPE_IID_IKTVFSSTATEMANAGEMENT:
            return KTObj__answer(static_cast<IKTVFSStateManagement*>(this), out);
        default:
            // An unknown id is not fatal: the caller gets ZR_ENOENT and may try another interface,
            // but each such probe leaves a warning in the log.
            zrlog__print("VFSADAPT", ZRLOG_WARNING, UNSUPPORTED_IFC, iid);
            return ZR_ENOENT;
    }
}

int KTVFSBaseAdapter::lookupPath(KTVFSContext* ctx, unsigned flags, char* missing,
                                 unsigned missinglen) {
    // The walk is given this adapter and not vfs_, so it works on the old interface that the
    // adapter presents.
    return KTVFS__lookupPathByListing(this, ctx, flags, missing, missinglen);
}

int KTVFSBaseAdapter::getFileByPath(const char* valtoken, const char* path, unsigned flags,
                                    IKTMetadataFile** folder, IKTMetadataFile** object,
                                    char* missing, unsigned missinglen) {
    return KTVFS__getFileByPath(this, valtoken, path, flags, folder, object, missing, missinglen);
}

// With a null out the wrapped lookup still runs, so the call can be used to test whether an id
// exists. Success without a file is turned into ZR_ENOENT.
int KTVFSBaseAdapter::getFileByID(const char* valtoken, const char* id, unsigned flags,
                                  IKTMetadataFile** out) {
    KTRef<IKTVFSFile> file;
    int rc = vfs_->getFileByID(valtoken, id, flags, file.put());
    if (rc != 0) return rc;
    if (!file) return ZR_ENOENT;
    return wrapFile(vfs_.get(), file.get(), out);
}

// A given parent must be a forward adapter, because the new VFS can create children only under its
// own file type. A null parent means the root.
int KTVFSBaseAdapter::createObject(const char* valtoken, IKTMetadataFile* parent, const char* name,
                                   int type, unsigned, IKTMap* properties, IKTMetadataFile** out) {
    // This check comes before the cast to IKTVFSFileType_e further down, so no other number
    // reaches createChild as a file type.
    if (type != KTVFS_TYPE_FILE && type != KTVFS_TYPE_DIRECTORY) return ZR_EINVAL;
    KTRef<IKTVFSFile> parentFile;
    if (parent) {
        KTRef<KTVFSBaseFileAdapter> adapter;
        int rc = unwrap(parent, &adapter);
        if (rc != 0) return rc;
        // The adapter reference ends with this block, so the wrapped file is retained separately
        // to stay usable for createChild.
        parentFile = KTRef<IKTVFSFile>::retain(adapter->getWrappedFile());
    } else {
        // The id "0" stands for the root folder, as it does in advSearchFiles and getVFSName.
        int rc = vfs_->getFileByID(valtoken, "0", 0, parentFile.put());
        if (rc != 0) return rc;
        if (!parentFile) return ZR_ENOENT;
    }
    KTRef<IKTVFSFile> created;
    int rc = parentFile->createChild(name, IKTVFSFileType_e(type), properties, created.put());
    if (rc != 0) return rc;
    // Success without a file is an error only for a caller that asked for one. With a null out it
    // stays a success, as nothing is left to hand back.
    if (!created) return out ? ZR_ENOENT : 0;
    return wrapFile(vfs_.get(), created.get(), out);
}

// Both files must be forward adapters, and neither may be null. The flags are reduced to the 0 or
// 1 that removeChild takes, so bits other than KTVFS_DELETE_RECURSIVE have no effect.
int KTVFSBaseAdapter::deleteObject(const char*, IKTMetadataFile* parent, IKTMetadataFile* object,
                                   unsigned flags) {
    KTRef<KTVFSBaseFileAdapter> parentAdapter;
    KTRef<KTVFSBaseFileAdapter> objectAdapter;
    int rc = unwrap(parent, &parentAdapter);
    if (rc == 0) rc = unwrap(object, &objectAdapter);
    if (rc != 0) return rc;
    return parentAdapter->getWrappedFile()->removeChild(objectAdapter->getWrappedFile(),
                                                        (flags & KTVFS_DELETE_RECURSIVE) ? 1 : 0);
}

int KTVFSBaseAdapter::pushStream(KTVFSContext* ctx, IKTStream* source, int64_t offset, int64_t size,
                                 int, IKTVFSProgressTracker* tracker) {
    // The generic helper works through this adapter's own interface, with the copy settings kept
    // in the adapter. The int argument before the tracker is ignored.
    return KTVFSGeneric__push(this, ctx, source, offset, size, tracker, copySettings_, false);
}

int KTVFSBaseAdapter::pushStream(const char* valtoken, IKTMetadataFile* file, IKTStream* source,
                                 int64_t offset, int64_t size, int reserved,
                                 IKTVFSProgressTracker* tracker) {
    // The file is packed into a context on the stack and sent through the other overload, so both
    // forms share one path. The context lives just for the duration of the call.
    KTVFSContext ctx = KTVFSContext__forFile(valtoken, file);
    return pushStream(&ctx, source, offset, size, reserved, tracker);
}

int KTVFSBaseAdapter::pullStream(KTVFSContext* ctx, IKTStream* destination, int64_t offset,
                                 int64_t size, int) {
    return KTVFSGeneric__pull(this, ctx, destination, offset, size, copySettings_);
}

int KTVFSBaseAdapter::pullStream(const char* valtoken, IKTMetadataFile* file,
                                 IKTStream* destination, int64_t offset, int64_t size,
                                 int reserved) {
    // Same route as the push side: a stack context and then the context overload, so a change
    // there covers both forms.
    KTVFSContext ctx = KTVFSContext__forFile(valtoken, file);
    return pullStream(&ctx, destination, offset, size, reserved);
}

int KTVFSBaseAdapter::copyObject(const char*, IKTMetadataFile*, IKTMetadataFile*, const char*,
                                 unsigned, IKTVFSProgressTracker*, IKTMetadataFile**) {
    return adapterNotImplemented("KTVFSBaseAdapter::copyObject");
}

// The object and its new parent are unwrapped before the new VFS is called, so a file of another
// class is refused before anything moves.
int KTVFSBaseAdapter::moveObject(const char*, IKTMetadataFile* object, IKTMetadataFile* newParent,
                                 const char* newName, unsigned, IKTVFSProgressTracker*,
                                 IKTMetadataFile** out) {
    KTRef<KTVFSBaseFileAdapter> objectAdapter;
    KTRef<KTVFSBaseFileAdapter> parentAdapter;
    int rc = unwrap(object, &objectAdapter);
    if (rc == 0) rc = unwrap(newParent, &parentAdapter);
    if (rc != 0) return rc;
    KTRef<IKTVFSFile> moved;
    // The moved file is requested only when the caller wants it, which spares the wrapped VFS from
    // producing a file nobody will take.
    rc = vfs_->moveFile(objectAdapter->getWrappedFile(), parentAdapter->getWrappedFile(), newName,
                        out ? moved.put() : nullptr);
    // A move that succeeds without returning a file is still a success, and *out is then left as
    // it was. Callers should clear their pointer first and test it afterwards.
    if (rc != 0 || !out || !moved) return rc;
    return wrapFile(vfs_.get(), moved.get(), out);
}

int KTVFSBaseAdapter::openStream(IKTMetadataFile* file, unsigned flags, IKTStream** out) {
    KTRef<KTVFSBaseFileAdapter> adapter;
    int rc = unwrap(file, &adapter);
    if (rc != 0) return rc;
    KTRef<IKTVFSResource> primary;
    // A failed lookup and a missing primary resource give the same answer, ZR_ENOENT; the original
    // error code is not passed on.
    if (adapter->getWrappedFile()->getResource(KTVFS_RES_PRIMARY, primary.put()) != 0 || !primary)
        return ZR_ENOENT;
    return primary->openStream(flags, nullptr, out);
}

int KTVFSBaseAdapter::statFS(KTVFSStatFS*) {
    return adapterNotImplemented("KTVFSBaseAdapter::statFS");
}

// The result is null and not an empty set, so callers have to test it.
KTProperties* KTVFSBaseAdapter::getVFSProperties() {
    zrlog__print("VFSADAPT", ZRLOG_WARNING, "Base clase doesn't implement '%s'\n",
                 "KTVFSBaseAdapter::getVFSProperties");
    return nullptr;
}

// Hands the same iterator back with one more reference. The caller owns the result and must still
// release its own argument; null passes straight through.
IKTIter* KTVFSBaseAdapter::prepareBulkResponse(IKTIter* files) {
    if (files) files->upref();
    return files;
}

// Chooses between a search of the whole VFS and a search below one folder, then wraps the result
// so that files become forward adapters as they are read.
int KTVFSBaseAdapter::advSearchFiles(KTVFSContext* ctx, const char* criteria, const char* sort,
                                     int offset, int count, unsigned flags, IKTIter** out) {
    if (!out) return ZR_EINVAL;
    KTRef<IKTIter> found;
    int rc;
    IKTMetadataFile* folder = ctx ? ctx->folder : nullptr;
    const char* folderId = folder ? folder->getID() : nullptr;
    // The root is recognised by its id before any unwrapping, so a root object of another class is
    // accepted too. Id "0" or no folder goes to searchFiles, id "12" to searchChildren, and a
    // folder whose id is null also takes the searchChildren branch.
    if (folder && !(folderId && strcmp(folderId, "0") == 0)) {
        KTRef<KTVFSBaseFileAdapter> adapter;
        rc = unwrap(folder, &adapter);
        if (rc != 0) return rc;
        // searchChildren takes criteria before sort, while iterateChildren takes sort before
        // criteria. Both are plain char pointers, so the compiler will not notice a swap.
        rc = adapter->getWrappedFile()->searchChildren(found.put(), flags, criteria, sort, offset,
                                                       count);
    } else {
        rc = vfs_->searchFiles(found.put(), flags, criteria, sort, offset, count);
    }
    if (rc != 0) return rc;
    if (!found) return ZR_ENOENT;
    *out = new (std::nothrow) KTVFSBaseFileAdapterIter(vfs_.get(), found.get());
    return *out ? 0 : ZR_ENOMEM;
}

int KTVFSBaseAdapter::notifyVFSShutdown() {
    return adapterNotImplemented("KTVFSBaseAdapter::notifyVFSShutdown");
}

// ---- KTVFSBaseFileAdapter
// --------------------------------------------------------------------------

int KTVFSBaseFileAdapter__new(KTVFSBaseFileAdapter** out, IKTVFS2* vfs, IKTVFSFile* file) {
    *out = nullptr;
    // A null file has to stop here because the constructor calls it at once. A null vfs is let
    // through, and moveMetadata tests for it before use.
    if (!file) return ZR_EINVAL;
    *out = new (std::nothrow) KTVFSBaseFileAdapter(vfs, file);
    return *out ? 0 : ZR_ENOMEM;
}

// Asks for the class id as a type test, without relying on RTTI. On success *out carries the
// reference that getifc added, and the caller must release it.
int KTVFSBaseFileAdapter__from(IKTMetadataFile* file, KTVFSBaseFileAdapter** out) {
    if (!file) return ZR_EINVAL;
    void* face = nullptr;
    // The void pointer holds the IKTMetadataFile face, since getifc answers the class id with that
    // one. The cast below therefore goes through this interface first; casting straight to the
    // class could give a wrong address.
    int rc = file->getifc(KTTYPE_CID_KTVFSBASEFILEADAPTER, &face);
    if (rc != 0) return rc;
    *out = static_cast<KTVFSBaseFileAdapter*>(static_cast<IKTMetadataFile*>(face));
    return 0;
}

// Looks up the two optional parts of the wrapped file once. A primary resource that is added later
// is not seen by this adapter, whose size, type and time methods go on answering as if there were
// none.
KTVFSBaseFileAdapter::KTVFSBaseFileAdapter(IKTVFS2* vfs, IKTVFSFile* file)
    : vfs_(KTRef<IKTVFS2>::retain(vfs)), file_(KTRef<IKTVFSFile>::retain(file)) {
    void* face = nullptr;
    // If the file can serialize itself, record_ takes over the reference from getifc, and the
    // three RPC methods below forward to it from then on.
    if (file->getifc(KTTYPE_IID_IKTRPCSERIALIZABLE, &face) == 0)
        record_.reset(static_cast<IKTRPCSerializable*>(face));
    // The reset makes sure a failed call leaves primary_ null, which is the one thing the
    // accessors test.
    if (file->getResource(KTVFS_RES_PRIMARY, primary_.put()) != 0) primary_.reset();
}

// The class id must stay with the IKTMetadataFile face, as KTVFSBaseFileAdapter__from casts back
// from exactly that.
int KTVFSBaseFileAdapter::getifc(unsigned iid, void** out) {
    switch (iid) {
        case KTTYPE_IID_IKTOBJ:
        case KTTYPE_IID_IKTMETADATAFILE:
        case KTTYPE_CID_KTVFSBASEFILEADAPTER:
            return KTObj__answer(static_cast<IKTMetadataFile*>(this), out);
        case KTTYPE_IID_IKTRPCSERIALIZABLE:
            return KTObj__answer(static_cast<IKTRPCSerializable*>(this), out);
        default:
            zrlog__print("BFADAPT", ZRLOG_WARNING, UNSUPPORTED_IFC, iid);
            return ZR_ENOENT;
    }
}

int KTVFSBaseFileAdapter::deleteMetadata(unsigned flags) {
    // Narrows the flag word to the 0 or 1 that deleteFile takes; other bits are dropped.
    return file_->deleteFile((flags & KTVFS_DELETE_RECURSIVE) ? 1 : 0);
}

int KTVFSBaseFileAdapter::copyMetadata(IKTMetadataFile**, IKTMetadataFile*, const char*, unsigned) {
    return adapterNotImplemented("KTVFSBaseFileAdapter::copyMetadata");
}

int KTVFSBaseFileAdapter::moveMetadata(IKTMetadataFile* newParent, const char* name, unsigned) {
    KTRef<KTVFSBaseFileAdapter> parent;
    int rc = unwrap(newParent, &parent);
    if (rc != 0) return rc;
    // The move goes through the VFS and not through the file, so an adapter made without a VFS
    // cannot do it.
    if (!vfs_) return ZR_EBADSTATE;
    return vfs_->moveFile(file_.get(), parent->getWrappedFile(), name, nullptr);
}

// Fetches the property map anew on each call. A caller that needs two text values has to copy the
// first before asking for the second.
int KTVFSBaseFileAdapter::getProperty(const char* name, unsigned* type, void** value) {
    KTRef<IKTMap> properties;
    int rc = file_->getProperties(properties.put());
    // Returning here leaves lastProperties_ alone, so text from an earlier call still holds. Once
    // a map has arrived it replaces the old one, even if the name is not in it.
    if (rc != 0) return rc;
    if (!properties) return ZR_ENOENT;
    rc = properties->get(name, type, value);
    // A text answer is borrowed from the map, so the map stays until the next call.
    lastProperties_ = std::move(properties);
    return rc;
}

int KTVFSBaseFileAdapter::setProperty(const char* name, const char* value) {
    return file_->setProperty(name, value);
}

int KTVFSBaseFileAdapter::setProperty(const char* name, unsigned type, void* value) {
    // Text goes to the two-argument setter of the wrapped file, the same one the text overload
    // uses. Other types go through the typed setter with their tag.
    if (type == KTTYPE_STRING) return file_->setProperty(name, static_cast<const char*>(value));
    return file_->setProperty(name, type, value);
}

int KTVFSBaseFileAdapter::addChild(IKTMetadataFile*, unsigned) {
    zrlog__print("BFADAPT", ZRLOG_WARNING, "Adapter doesn't support '%s'\n",
                 "KTVFSBaseFileAdapter::addChild");
    return ZR_ENOTIMPL;
}

int KTVFSBaseFileAdapter::removeChild(IKTMetadataFile* child, unsigned) {
    KTRef<KTVFSBaseFileAdapter> adapter;
    int rc = unwrap(child, &adapter);
    if (rc != 0) return rc;
    // The 0 asks for a plain, non-recursive removal whatever flags came in. deleteObject on the
    // VFS adapter is the route that can pass 1.
    return file_->removeChild(adapter->getWrappedFile(), 0);
}

int KTVFSBaseFileAdapter::iterateChildren(IKTIter** out, unsigned flags, const char* sort,
                                          const char* criteria, int offset, int count) {
    if (!out) return ZR_EINVAL;
    KTRef<IKTIter> children;
    // The order here is sort, then criteria, the reverse of searchChildren.
    int rc = file_->iterateChildren(children.put(), flags, sort, criteria, offset, count);
    if (rc != 0) return rc;
    if (!children) return ZR_ENOENT;
    *out = new (std::nothrow) KTVFSBaseFileAdapterIter(vfs_.get(), children.get());
    return *out ? 0 : ZR_ENOMEM;
}

// Type, size and times live on the primary resource in the new interface and on the file in the
// old one. A file without a primary answers null here and 0 from the number getters, so 0 can also
// mean that nothing is known.
const char* KTVFSBaseFileAdapter::getMimeType() {
    return primary_ ? primary_->getMimeType() : nullptr;
}
int64_t KTVFSBaseFileAdapter::getFileSize() {
    return primary_ ? primary_->getSize() : 0;
}
int64_t KTVFSBaseFileAdapter::getCreationTime() {
    return primary_ ? primary_->getCreationTime() : 0;
}
int64_t KTVFSBaseFileAdapter::getModifiedTime() {
    return primary_ ? primary_->getModifiedTime() : 0;
}

int KTVFSBaseFileAdapter::iteratePropKeys(IKTIter** out) {
    KTRef<IKTMap> properties;
    int rc = file_->getProperties(properties.put());
    if (rc != 0) return rc;
    if (!properties) return ZR_ENOENT;
    return properties->newIterator(out);
}

int KTVFSBaseFileAdapter::setParentID(const char*) {
    return adapterNotImplemented("KTVFSBaseFileAdapter::setParentID");
}
int KTVFSBaseFileAdapter::setFileType(int) {
    return adapterNotImplemented("KTVFSBaseFileAdapter::setFileType");
}
int KTVFSBaseFileAdapter::setMimeType(const char* type) {
    return primary_ ? primary_->setMimeType(type) : ZR_ENOENT;
}
// Without a primary resource this setter and the two time setters answer 0 and store nothing,
// while setMimeType answers ZR_ENOENT.
int KTVFSBaseFileAdapter::setFileSize(int64_t size) {
    return primary_ ? primary_->setSize(size) : 0;
}
int KTVFSBaseFileAdapter::setCreationTime(int64_t ms) {
    return primary_ ? primary_->setCreationTime(ms) : 0;
}
int KTVFSBaseFileAdapter::setModifiedTime(int64_t ms) {
    return primary_ ? primary_->setModifiedTime(ms) : 0;
}

// Builds a name from the file id. For id 42 the primary resource gives "42", and a kind whose
// resource name is abc gives "XXJabc-42".
int KTVFSBaseFileAdapter::getResourceName(int kind, char* buf, unsigned len) {
    if (kind < 0 || kind >= KTVFS_RES_COUNT) return ZR_EINVAL;
    const char* id = file_->getID() ? file_->getID() : "";
    // A null buffer is passed on with size 0, whatever len says.
    const int size = buf ? int(len) : 0;
    if (kind == KTVFS_RES_PRIMARY) return KTVFS__formatField(buf, size, "%s", id);
    // The null output makes this a pure existence test, so a name is given out only for a resource
    // the file has. The primary kind returns above without this test.
    if (file_->getResource(IKTVFSResourceType_e(kind), nullptr) != 0) return ZR_ENOENT;
    return KTVFS__formatField(buf, size, "XXJ%s-%s", KTVFS__resourceName(kind), id);
}

int KTVFSBaseFileAdapter::openMetadataFileStream(int kind, unsigned flags, IKTStream** out,
                                                 const char*, const char* options,
                                                 IKTMetadataFileStreamInfo** info) {
    // The range check protects the cast to the enum below.
    if (kind < 0 || kind >= KTVFS_RES_COUNT) return ZR_EINVAL;
    KTRef<IKTVFSResource> resource;
    if (file_->getResource(IKTVFSResourceType_e(kind), resource.put()) != 0 || !resource)
        return ZR_ENOENT;
    // Stream and info are independent requests. With a null out and a given info, the resource is
    // described without being opened.
    if (out) {
        int rc = resource->openStream(flags, options, out);
        if (rc != 0) return rc;
    }
    // The info object is built on the same resource that was opened, so both describe one thing.
    // The caller owns it.
    if (info) {
        *info = new (std::nothrow) KTVFSBaseResourceAdapter(resource.get());
        if (!*info) return ZR_ENOMEM;
    }
    return 0;
}

int KTVFSBaseFileAdapter::setProperties(IKTMap* properties) {
    // The result of each setProperty call is dropped, so the 0 returned below says that the walk
    // has ended, not that every value was stored. The lambda runs only during this call, which
    // makes capturing this sufficient.
    setTextProperties(
        properties, file_->getID(), "VFSADA",
        [this](const char* name, const char* text) { file_->setProperty(name, text); });
    return 0;
}

namespace {

// The position in this table is the index used by getRPCFieldText: fileid is 0, mimetype 4,
// origtime 8 and mdstamp 11. Inserting or moving a row means renumbering the switch there. The row
// with the null name ends the table for loops such as the one in getProperties.
const KTRPCField kAdapterFields[] = {
    {"fileid", KTTYPE_STRING},         {"type", KTTYPE_STRING},
    {"name", KTTYPE_STRING},           {"parentid", KTTYPE_STRING},
    {"mimetype", KTTYPE_STRING},       {"size", KTTYPE_STRING},
    {"ctime", KTTYPE_STRING},          {"mtime", KTTYPE_STRING},
    {"origtime", KTTYPE_STRING},       {"xcstamp", KTTYPE_STRING},
    {"tnstamp", KTTYPE_STRING},        {"mdstamp", KTTYPE_STRING},
    {"streamtype", KTTYPE_STRING},     {"thumbnail", KTTYPE_STRING},
    {"preview", KTTYPE_STRING},        {"stream", KTTYPE_STRING},
    {"livestream", KTTYPE_STRING},     {"flvstream", KTTYPE_STRING},
    {"properties", KTTYPE_IID_IKTMAP}, {nullptr, 0}};

}  // namespace

const KTRPCField* KTVFSBaseFileAdapter::getRPCFields(IKTRPCPath* path) {
    // An index has meaning only together with the table it came from. When record_ exists, table,
    // objects and text must all come from it; otherwise all three use the local set.
    return record_ ? record_->getRPCFields(path) : kAdapterFields;
}

int KTVFSBaseFileAdapter::getRPCObjectField(int index, unsigned* kttype, void** value) {
    // Without a record no object value is offered, so "properties" at index 18 is listed in the
    // table but answers ZR_ENOENT.
    return record_ ? record_->getRPCObjectField(index, kttype, value) : ZR_ENOENT;
}

int KTVFSBaseFileAdapter::getRPCFieldText(int index, char* buffer, int size) {
    if (record_) return record_->getRPCFieldText(index, buffer, size);
    switch (index) {
        case 0:
            return KTStr__copyOut(buffer, size, getID(), -1);
        case 1:
            return KTStr__formatInt(buffer, size, getFileType());
        case 2:
            return KTStr__copyOut(buffer, size, getName(), -1);
        case 3:
            return KTStr__copyOut(buffer, size, getParentID(), -1);
        case 4: {
            // The type comes from the primary resource if it has one that is not empty. Otherwise
            // a directory has no type at all, and any other file gets one derived from its name,
            // with a null name treated as an empty path.
            const char* mime = getMimeType();
            if (mime && *mime) return KTStr__copyOut(buffer, size, mime, -1);
            if (getFileType() == KTVFS_TYPE_DIRECTORY) return ZR_ENOENT;
            const char* name = getName();
            return KTStr__copyOut(buffer, size, zrmime__typeForPath(name ? name : ""), -1);
        }
        case 5:
            return KTStr__formatInt64(buffer, size, getFileSize());
        case 6:
            return KTStr__formatInt64(buffer, size, getCreationTime());
        case 7:
            return KTStr__formatInt64(buffer, size, getModifiedTime());
        case 8:
        case 9:
        case 10:
        case 11: {
            // The four cases share one body, with the key at index minus 8: index 10 picks
            // kKeys[2], "tnstamp". The keys must keep the order of the rows in kAdapterFields.
            static const char* const kKeys[] = {"origtime", "xcstamp", "tnstamp", "mdstamp"};
            unsigned tag = KTTYPE_STRING;
            void* value = nullptr;
            // Text is requested through the tag. The answer is borrowed from lastProperties_ and
            // is copied out before another property call can replace that map.
            if (getProperty(kKeys[index - 8], &tag, &value) != 0 || !value) return ZR_ENOENT;
            return KTStr__copyOut(buffer, size, static_cast<const char*>(value), -1);
        }
        // Indexes 12 to 18 and anything out of range end here, so those fields are simply absent
        // from a local record.
        default:
            return ZR_ENOENT;
    }
}

// ---- iterators and the resource adapter
// -------------------------------------------------------------

int KTVFSBaseFileAdapterIter::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTITER ||
        iid == KTTYPE_CID_KTVFSBASEFILEADAPTERITER)
        return KTObj__answer(static_cast<IKTIter*>(this), out);
    zrlog__print("BIADAPT", ZRLOG_WARNING, UNSUPPORTED_IFC, iid);
    return ZR_ENOENT;
}

// Wraps files lazily, one per step, so a long listing builds adapters only as far as it is read.
int KTVFSBaseFileAdapterIter::getNext(unsigned* kttype, void** value) {
    const unsigned asked = kttype ? *kttype : KTTYPE_ANY;
    // Here the caller wants another type than old files, so the request passes to the wrapped
    // iterator unchanged and nothing is wrapped.
    if (asked != KTTYPE_IID_IKTMETADATAFILE && asked != KTTYPE_ANY)
        return iter_->getNext(kttype, value);
    // A null value means the caller only wants to step on, so no adapter is made for the skipped
    // item.
    if (!value) return iter_->getNext(nullptr, nullptr);
    unsigned tag = KTTYPE_IID_IKTVFSFILE;
    void* item = nullptr;
    int rc = iter_->getNext(&tag, &item);
    if (rc != 0) return rc;
    // Takes over the reference that came with the item. The adapter retains the file for itself,
    // so this one can go at the end of the call.
    KTRef<IKTVFSFile> file(static_cast<IKTVFSFile*>(item));
    if (!file) return ZR_ENOENT;
    IKTMetadataFile* wrapped = nullptr;
    rc = wrapFile(vfs_.get(), file.get(), &wrapped);
    // The wrapped iterator has already moved on, so a failure here loses this item; calling again
    // continues with the next one.
    if (rc != 0) return rc;
    if (kttype) *kttype = KTTYPE_IID_IKTMETADATAFILE;
    *value = wrapped;
    return 0;
}

int KTVFSBaseResourceAdapter::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_CID_KTVFSBASERESOURCEADAPTER)
        return KTObj__answer(static_cast<IKTMetadataFileStreamInfo*>(this), out);
    zrlog__print("BRADAPT", ZRLOG_WARNING, UNSUPPORTED_IFC, iid);
    return ZR_ENOENT;
}

int KTVFSBaseResourceAdapter::getResourceType() {
    const int kind = resource_->getResourceType();
    // Kinds outside the known range become -1, so callers can test for a negative value before
    // using the kind as an index.
    return kind >= 0 && kind < KTVFS_RES_COUNT ? kind : -1;
}

// ---- KTVFSBaseRevAdapter
// ----------------------------------------------------------------------------

int KTVFSBaseRevAdapter__new(KTVFSBaseRevAdapter** out, IKTObj* owner, IKTVFS* vfs) {
    *out = nullptr;
    // The constructor reads the id and type from vfs while setting up its base class, so null must
    // be refused before it runs.
    if (!vfs) return ZR_EINVAL;
    KTVFSBaseRevAdapter* adapter = new (std::nothrow) KTVFSBaseRevAdapter(owner, vfs);
    if (!adapter) return ZR_ENOMEM;
    // The mutex is made after construction because a constructor cannot return an error. On
    // failure dnref destroys the new adapter, whose destructor copes with a mutex that was never
    // made.
    if (zrmutex__new_named(&adapter->nameMutex_, "ktvfsadapter.cpp:name") != 0) {
        adapter->dnref();
        return ZR_ENOMEM;
    }
    *out = adapter;
    return 0;
}

// The base class gets a fixed name because finding the real one needs a lookup, which getVFSName
// puts off until it is first asked. The reference on owner keeps it alive for as long as the
// adapter exists.
KTVFSBaseRevAdapter::KTVFSBaseRevAdapter(IKTObj* owner, IKTVFS* vfs)
    : KTVFSBase(vfs->getVFSID(), vfs->getVFSType(), "UNKNOWN", 0),
      owner_(KTRef<IKTObj>::retain(owner)),
      vfs_(KTRef<IKTVFS>::retain(vfs)) {}

KTVFSBaseRevAdapter::~KTVFSBaseRevAdapter() {
    if (nameMutex_) zrmutex__destroy(nameMutex_);
}

// The name of the VFS is the name of its root folder, looked up on first use. The lock is held
// across the lookup, so a second thread waits for the answer and does not see a half-set name.
const char* KTVFSBaseRevAdapter::getVFSName() {
    ZRMutexLock lock(nameMutex_);
    if (!nameAsked_) {
        // Set before the lookup, so a failure counts as an answer too: later calls do not try
        // again and return whatever rootName_ started with.
        nameAsked_ = true;
        // The old VFS is asked as a caller of this subsystem, with a placeholder credential.
        KTRef<IKTMetadataFile> root;
        if (vfs_->getFileByID("rev", "0", 0, root.put()) == 0 && root)
            rootName_.set(root->getName());
    }
    return rootName_.get();
}

int KTVFSBaseRevAdapter::getFileByID(const char* valtoken, const char* id, unsigned flags,
                                     IKTVFSFile** out) {
    KTRef<IKTMetadataFile> file;
    int rc = vfs_->getFileByID(valtoken, id, flags, file.put());
    if (rc != 0) return rc;
    if (!file) return ZR_ENOENT;
    return wrapRevFile(vfs_.get(), file.get(), out);
}

int KTVFSBaseRevAdapter::createFile(IKTVFSFile* parent, const char* name, IKTVFSFileType_e type,
                                    IKTMap* properties, IKTVFSFile** out) {
    IKTMetadataFile* oldParent = nullptr;
    if (parent) {
        // Only a reverse adapter holds an old file that can serve as parent, so any other file
        // class is refused. A null parent is passed on as null, and the old VFS picks the place.
        auto* adapter = dynamic_cast<KTVFSBaseFileRevAdapter*>(parent);
        if (!adapter) return ZR_EINVAL;
        oldParent = adapter->getWrappedFile();
    }
    KTRef<IKTMetadataFile> created;
    // createFile receives no access token, so the old VFS is called with a null one.
    int rc = vfs_->createObject(nullptr, oldParent, name, type, 0, properties, created.put());
    // Success without a created file is passed on as success, and *out is not written.
    if (rc != 0 || !created) return rc;
    return wrapRevFile(vfs_.get(), created.get(), out);
}

// ---- KTVFSBaseFileRevAdapter
// ------------------------------------------------------------------------

int KTVFSBaseFileRevAdapter__new(KTVFSBaseFileRevAdapter** out, IKTVFS* vfs,
                                 IKTMetadataFile* file) {
    *out = nullptr;
    if (!file) return ZR_EINVAL;
    KTVFSBaseFileRevAdapter* adapter = new (std::nothrow) KTVFSBaseFileRevAdapter(vfs, file);
    if (!adapter) return ZR_ENOMEM;
    // Runs before *out is set, so a caller always receives the file with its resources in place.
    // The price is up to four stream opens on the old file for every file wrapped, listings
    // included.
    adapter->fillResources();
    *out = adapter;
    return 0;
}

// The base class is set up before the members, so its arguments have to come from the file
// parameter and not from file_, which is still unset at that point.
KTVFSBaseFileRevAdapter::KTVFSBaseFileRevAdapter(IKTVFS* vfs, IKTMetadataFile* file)
    : KTVFSBaseFile(file->getID(), file->getParentID(), file->getName(),
                    IKTVFSFileType_e(file->getFileType()), nullptr, 0),
      vfs_(KTRef<IKTVFS>::retain(vfs)),
      file_(KTRef<IKTMetadataFile>::retain(file)) {}

// Releasing the last reference commits the old file, so how long an adapter lives decides when
// this happens. It also runs for adapters made only to read or list, and the result cannot be
// reported.
KTVFSBaseFileRevAdapter::~KTVFSBaseFileRevAdapter() {
    if (file_) file_->commitChanges(0);
}

// The resource holds the old file, the info and the VFS, but not this adapter. That avoids a
// reference cycle, which would keep the destructor and its commit from ever running.
int KTVFSBaseFileRevAdapter::makeResource(int kind, IKTMetadataFileStreamInfo* info) {
    KTRef<IKTVFSResource> resource(new (std::nothrow)
                                       KTVFSBaseResourceRevAdapter(file_.get(), info, vfs_.get()));
    if (!resource) return ZR_ENOMEM;
    return setResource(kind, resource.get());
}

void KTVFSBaseFileRevAdapter::fillResources() {
    static const int kKinds[] = {KTVFS_RES_PRIMARY, KTVFS_RES_TN, KTVFS_RES_PV, KTVFS_RES_ST};
    for (int kind : kKinds) {
        KTRef<IKTStream> stream;
        KTRef<IKTMetadataFileStreamInfo> info;
        // The return code is not needed: what matters is whether a stream or an info came back. If
        // neither did, the file gets no resource of this kind.
        file_->openMetadataFileStream(kind, KTVFS_OPEN_READ, stream.put(), nullptr, nullptr,
                                      info.put());
        // The stream was opened just to learn that it exists, so it is closed before anything else
        // is done.
        if (stream) stream->close();
        // An old file may give a stream without describing it. A plain record then stands in, so
        // the resource still appears and its values can be set later.
        if (!info && stream) {
            KTVFSBaseMetadataFileStreamInfo* plain =
                new (std::nothrow) KTVFSBaseMetadataFileStreamInfo();
            if (!plain) continue;
            plain->kind = kind;
            // Size and time of the old file belong to its main content, so they are copied for the
            // primary kind alone. A primary of 500 bytes gets size 500, while the other kinds keep
            // the defaults of the record.
            if (kind == KTVFS_RES_PRIMARY) {
                plain->size = file_->getFileSize();
                plain->mtime = file_->getModifiedTime();
            }
            info.reset(plain);
        }
        if (info) makeResource(kind, info.get());
    }
}

int64_t KTVFSBaseFileRevAdapter::getModifiedTime() {
    const int64_t stored = KTVFSBaseFile::getModifiedTime();
    // A positive time in the base class wins. If it is 0 and the primary resource says 1700, the
    // answer is 1700; without a primary the stored value is returned as it is.
    if (stored > 0) return stored;
    KTRef<IKTVFSResource> primary;
    if (getResource(KTVFS_RES_PRIMARY, primary.put()) == 0 && primary)
        return primary->getModifiedTime();
    return stored;
}

int64_t KTVFSBaseFileRevAdapter::getCreationTime() {
    const int64_t stored = KTVFSBaseFile::getCreationTime();
    // Same rule as for the modified time. A plain record made by fillResources has no creation
    // time copied into it, so for such a file the default of the record comes back.
    if (stored > 0) return stored;
    KTRef<IKTVFSResource> primary;
    if (getResource(KTVFS_RES_PRIMARY, primary.put()) == 0 && primary)
        return primary->getCreationTime();
    return stored;
}

// Merges two sources into a new map that the caller owns: first the properties of the old file,
// then the text fields of its RPC record. Nothing is replaced, so if both have an entry called
// "name", the property is the one that stays.
int KTVFSBaseFileRevAdapter::getProperties(IKTMap** out) {
    if (!out) return ZR_EINVAL;
    KTRef<KTMap> map(KTMap__new("PROPMAP", 256, 1024, nullptr));
    if (!map) return ZR_ENOMEM;
    KTRef<IKTIter> keys;
    if (file_->iteratePropKeys(keys.put()) == 0 && keys) {
        for (;;) {
            unsigned keyTag = KTTYPE_STRING;
            void* key = nullptr;
            if (keys->getNext(&keyTag, &key) != 0) break;
            const char* name = static_cast<const char*>(key);
            unsigned tag = KTTYPE_ANY;
            void* value = nullptr;
            // A key without a readable value is skipped, so one bad property does not cost the
            // caller the rest.
            if (!name || file_->getProperty(name, &tag, &value) != 0) continue;
            KTRef<IKTObj> held(KTTYPE__isObject(tag) ? static_cast<IKTObj*>(value) : nullptr);
            map->setAtKey(name, tag, value, KTMAP_SET_NOREPLACE);
        }
    }
    KTRef<IKTRPCSerializable> record;
    if (record.query(file_.get(), KTTYPE_IID_IKTRPCSERIALIZABLE) == 0) {
        const KTRPCField* fields = record->getRPCFields(nullptr);
        char text[1024];
        for (int i = 0; fields && fields[i].name; ++i) {
            // Only text fields fit the fixed buffer below. Object fields such as "properties" are
            // left out.
            if (fields[i].kttype != KTTYPE_STRING) continue;
            // A negative result means that the record has no value for this field, so no entry is
            // made for it.
            if (record->getRPCFieldText(i, text, sizeof(text)) < 0) continue;
            map->setAtKey(fields[i].name, KTTYPE_STRING, text, KTMAP_SET_NOREPLACE);
        }
    }
    *out = map.release();
    return 0;
}

int KTVFSBaseFileRevAdapter::getChild(const char* name, IKTVFSFile** out) {
    // The name must be a single path step, because the lookup below would walk down a longer path.
    // "a/b" is refused with ZR_ENOENT even if such a file exists further down.
    if (!name || strchr(name, '/') || strchr(name, '\\')) return ZR_ENOENT;
    KTVFSContext ctx{};
    ctx.path = name;
    ctx.folder = file_.get();
    const int rc = vfs_->lookupPath(&ctx, 0, nullptr, 0);
    KTRef<IKTMetadataFile> folder(ctx.folder);
    // Taken over before rc is tested, so that an object set by a failing lookup is released too.
    KTRef<IKTMetadataFile> object(ctx.object);
    if (rc != 0) return rc;
    if (!object) return ZR_ENOENT;
    return wrapRevFile(vfs_.get(), object.get(), out);
}

int KTVFSBaseFileRevAdapter::iterateChildren(IKTIter** out, unsigned flags, const char* sort,
                                             const char* criteria, int offset, int count) {
    if (!out) return ZR_EINVAL;
    KTRef<IKTIter> children;
    int rc = file_->iterateChildren(children.put(), flags, sort, criteria, offset, count);
    if (rc != 0) return rc;
    if (!children) return ZR_ENOENT;
    *out = new (std::nothrow) KTVFSBaseFileRevAdapterIter(vfs_.get(), children.get());
    return *out ? 0 : ZR_ENOMEM;
}

int KTVFSBaseFileRevAdapter::deleteFile(int recursive) {
    return file_->deleteMetadata(recursive ? unsigned(KTVFS_DELETE_RECURSIVE) : 0u);
}

int KTVFSBaseFileRevAdapter::createResource(IKTVFSResourceType_e kind, IKTVFSResource** out) {
    // An existing resource is returned as it is and is not replaced, so calling this twice gives
    // the same one. The null output makes the first call a mere test.
    if (getResource(kind, nullptr) == 0) return getResource(kind, out);
    // These are the four kinds that fillResources looks for. Any other kind falls through to
    // getResource, which reports that it is missing.
    if (kind == KTVFS_RES_PRIMARY || kind == KTVFS_RES_TN || kind == KTVFS_RES_PV ||
        kind == KTVFS_RES_ST) {
        KTRef<KTVFSBaseMetadataFileStreamInfo> info(new (std::nothrow)
                                                        KTVFSBaseMetadataFileStreamInfo());
        if (!info) return ZR_ENOMEM;
        // The kind has to be set before makeResource, because the resource adapter reads it from
        // the info in its constructor.
        info->kind = kind;
        int rc = makeResource(kind, info.get());
        if (rc != 0) return rc;
    }
    return getResource(kind, out);
}

int KTVFSBaseFileRevAdapterIter::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTITER)
        return KTObj__answer(static_cast<IKTIter*>(this), out);
    zrlog__print("BIADAPT", ZRLOG_WARNING, UNSUPPORTED_IFC, iid);
    return ZR_ENOENT;
}

// Mirror of the forward iterator: old files come in, new files go out, and requests for other
// types pass through unchanged.
int KTVFSBaseFileRevAdapterIter::getNext(unsigned* kttype, void** value) {
    const unsigned asked = kttype ? *kttype : KTTYPE_ANY;
    if (asked != KTTYPE_IID_IKTVFSFILE && asked != KTTYPE_ANY) return iter_->getNext(kttype, value);
    if (!value) return iter_->getNext(nullptr, nullptr);
    unsigned tag = KTTYPE_IID_IKTMETADATAFILE;
    void* item = nullptr;
    int rc = iter_->getNext(&tag, &item);
    if (rc != 0) return rc;
    KTRef<IKTMetadataFile> file(static_cast<IKTMetadataFile*>(item));
    if (!file) return ZR_ENOENT;
    IKTVFSFile* wrapped = nullptr;
    // Wrapping also builds the resources of the file, so each step may open streams on the old
    // file.
    rc = wrapRevFile(vfs_.get(), file.get(), &wrapped);
    if (rc != 0) return rc;
    if (kttype) *kttype = KTTYPE_IID_IKTVFSFILE;
    *value = wrapped;
    return 0;
}

// ---- KTVFSBaseResourceRevAdapter and its stream
// -----------------------------------------------------

KTVFSBaseResourceRevAdapter::KTVFSBaseResourceRevAdapter(IKTMetadataFile* file,
                                                         IKTMetadataFileStreamInfo* info,
                                                         IKTVFS* vfs)
    : KTVFSBaseResource(KTVFS_RES_PRIMARY, nullptr, -1, 0, 0),
      file_(KTRef<IKTMetadataFile>::retain(file)),
      info_(KTRef<IKTMetadataFileStreamInfo>::retain(info)),
      vfs_(KTRef<IKTVFS>::retain(vfs)) {
    // The values passed to the base class are placeholders and are replaced here, from the info if
    // there is one and from the file otherwise. They are a snapshot, while the getters below ask
    // the source again each time.
    if (info) {
        kind_ = IKTVFSResourceType_e(info->getResourceType());
        mimeType_.set(info->getMimeType());
        size_ = info->getSize();
        mtime_ = info->getModifiedTime();
        ctime_ = info->getCreationTime();
    } else {
        mimeType_.set(file->getMimeType());
        size_ = file->getFileSize();
        mtime_ = file->getModifiedTime();
        ctime_ = file->getCreationTime();
    }
}

int KTVFSBaseResourceRevAdapter::getResourceType() {
    // Without an info the adapter describes the file itself, which counts as the primary resource.
    // The getters below make the same choice.
    if (!info_) return KTVFS_RES_PRIMARY;
    const int kind = info_->getResourceType();
    return kind >= 0 && kind < KTVFS_RES_COUNT ? kind : -1;
}
const char* KTVFSBaseResourceRevAdapter::getMimeType() {
    return info_ ? info_->getMimeType() : file_->getMimeType();
}
int64_t KTVFSBaseResourceRevAdapter::getSize() {
    return info_ ? info_->getSize() : file_->getFileSize();
}
int64_t KTVFSBaseResourceRevAdapter::getCreationTime() {
    return info_ ? info_->getCreationTime() : file_->getCreationTime();
}
int64_t KTVFSBaseResourceRevAdapter::getModifiedTime() {
    return info_ ? info_->getModifiedTime() : file_->getModifiedTime();
}

// Opens the stream through the old file and adds the known size to the options as "fsize=".
// Options "a=1" with size 500 become "a=1;fsize=500", and null or empty options become
// "fsize=500".
int KTVFSBaseResourceRevAdapter::openStream(unsigned flags, const char* options, IKTStream** out) {
    if (!out) return ZR_EINVAL;
    const int64_t size = getSize();
    // Declared outside the block because options may point into it until the stream has been
    // opened.
    std::string withSize;
    // A size given by the caller wins, and a size of 0 or less counts as unknown and is not sent.
    if (size > 0 && !(options && strstr(options, "fsize="))) {
        const bool some = options && *options;
        // The first snprintf just measures. "a=1;fsize=500" has 13 characters, so the buffer gets
        // 14 to hold the closing zero.
        const int n = snprintf(nullptr, 0, "%s%sfsize=%lld", some ? options : "", some ? ";" : "",
                               (long long)size);
        withSize.resize(size_t(n) + 1);
        snprintf(withSize.data(), withSize.size(), "%s%sfsize=%lld", some ? options : "",
                 some ? ";" : "", (long long)size);
        options = withSize.c_str();
    }
    const int kind = info_ ? info_->getResourceType() : KTVFS_RES_PRIMARY;
    KTRef<IKTStream> stream;
    int rc =
        file_->openMetadataFileStream(kind, flags, stream.put(), getMimeType(), options, nullptr);
    if (rc != 0) return rc;
    if (!stream) return ZR_EIO;
    *out = new (std::nothrow) KTVFSBaseStreamRevAdapter(stream.get(), this);
    if (!*out) {
        // The caller gets nothing it could close, so the open stream is closed here before the
        // reference goes.
        stream->close();
        return ZR_ENOMEM;
    }
    return 0;
}

// Returns the info as a writable record if it is the plain class, and null otherwise. The setters
// depend on this: records made by fillResources or createResource can be changed, while an info of
// another class cannot. The pointer is borrowed and must not be released.
KTVFSBaseMetadataFileStreamInfo* KTVFSBaseResourceRevAdapter::plainInfo() {
    if (!info_) return nullptr;
    void* face = nullptr;
    if (info_->getifc(KTTYPE_CID_KTVFSBASEMETADATAFILESTREAMINFO, &face) != 0) return nullptr;
    // getifc fills in the IKTMetadataFileStreamInfo face, so the cast goes through that type
    // before reaching the class.
    auto* plain = static_cast<KTVFSBaseMetadataFileStreamInfo*>(
        static_cast<IKTMetadataFileStreamInfo*>(face));
    plain->dnref();  // info_ keeps it alive
    return plain;
}

// This setter and the three below answer ZR_EROFS when there is no plain record to write to.
int KTVFSBaseResourceRevAdapter::setMimeType(const char* type) {
    KTVFSBaseMetadataFileStreamInfo* plain = plainInfo();
    if (!plain) return ZR_EROFS;
    plain->setMimeTypeText(type);
    return 0;
}
int KTVFSBaseResourceRevAdapter::setSize(int64_t size) {
    KTVFSBaseMetadataFileStreamInfo* plain = plainInfo();
    if (!plain) return ZR_EROFS;
    // Changes the record in memory only. getSize reads the same record, so the new value shows at
    // once and goes into the "fsize=" option of the next openStream.
    plain->size = size;
    return 0;
}
int KTVFSBaseResourceRevAdapter::setCreationTime(int64_t ms) {
    KTVFSBaseMetadataFileStreamInfo* plain = plainInfo();
    if (!plain) return ZR_EROFS;
    plain->ctime = ms;
    return 0;
}
int KTVFSBaseResourceRevAdapter::setModifiedTime(int64_t ms) {
    KTVFSBaseMetadataFileStreamInfo* plain = plainInfo();
    if (!plain) return ZR_EROFS;
    plain->mtime = ms;
    return 0;
}

int KTVFSBaseStreamRevAdapter::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTSTREAM)
        return KTObj__answer(static_cast<IKTStream*>(this), out);
    // Unlike the other adapters here, an unknown interface gives ZR_EUNSUPP and no log line, so a
    // caller should test for non-zero and not for ZR_ENOENT.
    return ZR_EUNSUPP;
}
