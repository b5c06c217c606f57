// Base answers of the new VFS generation and the new form of the record "file".
#include "vfs/ktvfsbase.h"

#include <strings.h>

#include <cstring>

#include "core/ktstr.h"
#include "runtime/zrlog.h"
#include "runtime/zrwin32.h"

// Supplies default behaviour for VFSs, files and resources of the new generation, so that a
// subclass overrides just the operations it can serve. The defaults log the refused call and
// answer a fixed code, while a few are built on other virtual methods: getChild walks
// iterateChildren, and the typed setProperty forwards texts to the plain one. A file keeps its
// resources in slots by kind, which setResource fills, getResource hands out and the destructor
// releases. The record "file" is assembled on request from the getters, the slots and the property
// map, with a table of fields whose positions are the indexes the field methods switch on.
#define NOT_IMPLEMENTED "Base class doesn't implement '%s'\n"
#define UNSUPPORTED_IFC "*** Asked for interface 0x%x that we don't support!\n"

// ---- KTVFSBase ---------------------------------------------------------------------------------

KTVFSBase::KTVFSBase(const char* id, const char* type, const char* name, int flags)
    : id_(id), type_(type), name_(name), flags_(flags) {}

// Replaces all four fields together, so a caller that wants to change one must pass the other
// three again.
void KTVFSBase::setFields(const char* id, const char* type, const char* name, int flags) {
    id_.set(id);
    type_.set(type);
    name_.set(name);
    flags_ = flags;
}

// The cast picks the face before the pointer goes through void**, which carries no type and could
// not be adjusted afterwards.
int KTVFSBase::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTVFS2)
        return KTObj__answer(static_cast<IKTVFS2*>(this), out);
    zrlog__print("VFSBASE", ZRLOG_WARNING, UNSUPPORTED_IFC, iid);
    return ZR_ENOENT;
}

int KTVFSBase::getVFSProperties(IKTMap**) {
    zrlog__print("VFSBASE", ZRLOG_WARNING, NOT_IMPLEMENTED, "KTVFSBase::getVFSProperties");
    return ZR_ENOTIMPL;
}

// Answers ZR_EROFS where copyFile answers ZR_ENOTIMPL, so callers of the two defaults see
// different codes. An override must keep that in mind if callers branch on the code.
int KTVFSBase::moveFile(IKTVFSFile*, IKTVFSFile*, const char*, IKTVFSFile**) {
    zrlog__print("VFSBASE", ZRLOG_VERBOSE, NOT_IMPLEMENTED, "KTVFSBase::moveFile");
    return ZR_EROFS;
}

int KTVFSBase::copyFile(IKTVFSFile*, IKTVFSFile*, const char*, int, IKTVFSFile**) {
    zrlog__print("VFSBASE", ZRLOG_VERBOSE, NOT_IMPLEMENTED, "KTVFSBase::copyFile");
    return ZR_ENOTIMPL;
}

int KTVFSBase::searchFiles(IKTIter**, unsigned, const char*, const char*, int, int) {
    zrlog__print("VFSBASE", ZRLOG_WARNING, NOT_IMPLEMENTED, "KTVFSBase::searchFiles");
    return ZR_ENOTIMPL;
}

int KTVFSBase::createFile(IKTVFSFile*, const char*, IKTVFSFileType_e, IKTMap*, IKTVFSFile**) {
    zrlog__print("VFSBASE", ZRLOG_WARNING, NOT_IMPLEMENTED, "KTVFSBase::createFile");
    return ZR_ENOTIMPL;
}

// 0 stands for a VFS that keeps no version; the return type has no separate error value.
int64_t KTVFSBase::getMetaVersion() {
    zrlog__print("VFSBASE", ZRLOG_VERBOSE, "VFSBase doesn't implement '%s'\n",
                 "KTVFSBase::getMetaVersion");
    return 0;
}

// ---- KTVFSBaseFile -----------------------------------------------------------------------------

#define FILE_NOT_IMPLEMENTED "VFSBaseFile doesn't implement '%s'\n"

KTVFSBaseFile::KTVFSBaseFile(const char* id, const char* parentId, const char* name,
                             IKTVFSFileType_e type, const char* mediaType, int64_t origTime)
    : id_(id),
      parentId_(parentId),
      name_(name),
      type_(type),
      mediaType_(mediaType),
      origTime_(origTime) {}

// Each filled slot owns one reference, taken in setResource, and gives it back here.
KTVFSBaseFile::~KTVFSBaseFile() {
    for (IKTVFSResource*& resource : resources_) {
        if (resource) resource->dnref();
        resource = nullptr;
    }
}

// IKTObj is answered through the IKTVFSFile face, so the object shows one and the same IKTObj
// address on each query. The record face is a different base class and needs its own cast; handing
// out the wrong one would make calls land in the wrong method table.
int KTVFSBaseFile::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTVFSFILE)
        return KTObj__answer(static_cast<IKTVFSFile*>(this), out);
    if (iid == KTTYPE_IID_IKTRPCSERIALIZABLE)
        return KTObj__answer(static_cast<IKTRPCSerializable*>(this), out);
    zrlog__print("VFSBFILE", ZRLOG_WARNING, UNSUPPORTED_IFC, iid);
    return ZR_ENOENT;
}

// Puts a resource into its slot with a reference of its own; null empties the slot. A kind out of
// range changes nothing and takes no reference.
int KTVFSBaseFile::setResource(int kind, IKTVFSResource* resource) {
    if (kind < 0 || kind >= KTVFS_RES_COUNT) return ZR_EINVAL;
    // The new reference is taken before the old one is dropped. If the same resource is set again
    // and the slot holds its last reference, the opposite order would destroy it before it is
    // stored.
    if (resource) resource->upref();
    IKTVFSResource* old = resources_[kind];
    resources_[kind] = resource;
    // Released last, when the slot already holds the new value, so code run by the old resource's
    // destruction never finds the old pointer there.
    if (old) old->dnref();
    return 0;
}

// While a subclass leaves this as it is, the record has no "properties", "xcstamp", "tnstamp" or
// "mdstamp", and its MIME type comes from a resource or the name.
int KTVFSBaseFile::getProperties(IKTMap**) {
    zrlog__print("VFSBFILE", ZRLOG_WARNING, FILE_NOT_IMPLEMENTED, "KTVFSBaseFile::getProperties");
    return ZR_ENOTIMPL;
}

// With out null this is a plain test for presence. Otherwise the caller receives a reference of
// its own and must release it; on ZR_ENOENT out is left untouched. A bad kind counts as a missing
// resource here, while setResource answers ZR_EINVAL.
int KTVFSBaseFile::getResource(IKTVFSResourceType_e kind, IKTVFSResource** out) {
    if (kind < 0 || kind >= KTVFS_RES_COUNT || !resources_[kind]) return ZR_ENOENT;
    if (out) {
        resources_[kind]->upref();
        *out = resources_[kind];
    }
    return 0;
}

// Finds a child by listing the folder: an exact name wins, else the first name that differs only
// in case. With children "README" and "readme", asking for "readme" gives the second and "Readme"
// the first. The cost grows with the folder, and a subclass must override iterateChildren or this
// method, since the base listing's ZR_ENOTIMPL is passed on.
int KTVFSBaseFile::getChild(const char* name, IKTVFSFile** out) {
    if (!name) return ZR_ENOENT;
    KTRef<IKTIter> children;
    int rc = iterateChildren(children.put(), 0, nullptr, nullptr, 0, -1);
    if (rc != 0) return rc;
    if (!children) return ZR_ENOENT;
    KTRef<IKTVFSFile> caseMatch;
    for (;;) {
        // Set afresh on each turn because getNext receives the tag by pointer and may change it.
        unsigned tag = KTTYPE_IID_IKTVFSFILE;
        void* item = nullptr;
        if (children->getNext(&tag, &item) != 0) break;
        // Takes over the reference that came with the item, so a child that is not kept is
        // released at the end of the turn.
        KTRef<IKTVFSFile> child(static_cast<IKTVFSFile*>(item));
        const char* childName = child ? child->getName() : nullptr;
        if (!childName) continue;
        if (strcmp(childName, name) == 0) {
            if (out) *out = child.release();
            return 0;
        }
        // Only remembered, not returned: an exact match may still follow further down the list.
        if (!caseMatch && strcasecmp(childName, name) == 0) caseMatch = std::move(child);
    }
    if (!caseMatch) return ZR_ENOENT;
    if (out) *out = caseMatch.release();
    return 0;
}

int KTVFSBaseFile::iterateChildren(IKTIter**, unsigned, const char*, const char*, int, int) {
    zrlog__print("VFSBFILE", ZRLOG_WARNING, FILE_NOT_IMPLEMENTED, "KTVFSBaseFile::iterateChildren");
    return ZR_ENOTIMPL;
}

int KTVFSBaseFile::searchChildren(IKTIter**, unsigned, const char*, const char*, int, int) {
    zrlog__print("VFSBFILE", ZRLOG_WARNING, FILE_NOT_IMPLEMENTED, "KTVFSBaseFile::searchChildren");
    return ZR_ENOTIMPL;
}

// Texts go to the two-argument overload, so a subclass that overrides only that one also serves
// typed calls with KTTYPE_STRING. Values of other types are refused.
int KTVFSBaseFile::setProperty(const char* name, unsigned type, void* value) {
    if (type == KTTYPE_STRING) return setProperty(name, static_cast<const char*>(value));
    zrlog__print("VFSBFILE", ZRLOG_VERBOSE, FILE_NOT_IMPLEMENTED, "KTVFSBaseFile::setProperty");
    return ZR_EROFS;
}

int KTVFSBaseFile::setProperty(const char*, const char*) {
    zrlog__print("VFSBFILE", ZRLOG_VERBOSE, FILE_NOT_IMPLEMENTED, "KTVFSBaseFile::setProperty");
    return ZR_EROFS;
}

int KTVFSBaseFile::deleteFile(int) {
    zrlog__print("VFSBFILE", ZRLOG_VERBOSE, FILE_NOT_IMPLEMENTED, "KTVFSBaseFile::deleteFile");
    return ZR_EROFS;
}

int KTVFSBaseFile::removeChild(IKTVFSFile*, int) {
    zrlog__print("VFSBFILE", ZRLOG_VERBOSE, FILE_NOT_IMPLEMENTED, "KTVFSBaseFile::removeChild");
    return ZR_EROFS;
}

int KTVFSBaseFile::createChild(const char*, IKTVFSFileType_e, IKTMap*, IKTVFSFile**) {
    zrlog__print("VFSBFILE", ZRLOG_VERBOSE, FILE_NOT_IMPLEMENTED, "KTVFSBaseFile::createChild");
    return ZR_EROFS;
}

int KTVFSBaseFile::createResource(IKTVFSResourceType_e, IKTVFSResource**) {
    zrlog__print("VFSBFILE", ZRLOG_VERBOSE, FILE_NOT_IMPLEMENTED, "KTVFSBaseFile::createResource");
    return ZR_EROFS;
}

int64_t KTVFSBaseFile::getMetaVersion() {
    zrlog__print("VFSBFILE", ZRLOG_VERBOSE, FILE_NOT_IMPLEMENTED, "KTVFSBaseFile::getMetaVersion");
    return 0;
}

namespace {

// The position in this table is the field's index: getRPCFieldText switches on it and
// kFieldProperties names the place of "properties". A field inserted in the middle shifts all
// later ones, so the switch and the enum must change with it. The null entry ends the table.
const KTRPCField kNewFileFields[] = {{"fileid", KTTYPE_STRING},
                                     {"type", KTTYPE_STRING},
                                     {"name", KTTYPE_STRING},
                                     {"parentid", KTTYPE_STRING},
                                     {"mimetype", KTTYPE_STRING},
                                     {"size", KTTYPE_STRING},
                                     {"ctime", KTTYPE_STRING},
                                     {"mtime", KTTYPE_STRING},
                                     {"origtime", KTTYPE_STRING},
                                     {"xcstamp", KTTYPE_STRING},
                                     {"tnstamp", KTTYPE_STRING},
                                     {"mdstamp", KTTYPE_STRING},
                                     {"streamtype", KTTYPE_STRING},
                                     {"thumbnail", KTTYPE_STRING},
                                     {"preview", KTTYPE_STRING},
                                     {"stream", KTTYPE_STRING},
                                     {"livestream", KTTYPE_STRING},
                                     {"flvstream", KTTYPE_STRING},
                                     {"properties", KTTYPE_IID_IKTMAP},
                                     {"metaver", KTTYPE_STRING},
                                     {"filename", KTTYPE_STRING},
                                     {"mediatype", KTTYPE_STRING},
                                     {nullptr, 0}};

// Counted from 0: "fileid" is 0, "flvstream" 17, "properties" 18.
enum { kFieldProperties = 18 };

// A text entry of the file's property map; -3 when the map or the entry is missing.
int propertyText(IKTVFSFile* file, const char* key, char* buffer, int size) {
    // Holds the map until the text has been copied out, as getString returns a pointer and not a
    // copy.
    KTRef<IKTMap> properties;
    if (file->getProperties(properties.put()) != 0 || !properties) return ZR_ENOENT;
    const char* text = properties->getString(key);
    if (!text) return ZR_ENOENT;
    return KTStr__copyOut(buffer, size, text, -1);
}

// For example, id "42" and kind "tn" give "42/tn"; a null id gives "/tn".
int idWithKind(const char* id, const char* kind, char* buffer, int size) {
    return KTVFS__formatField(buffer, size, "%s/%s", id ? id : "", kind);
}

}  // namespace

const KTRPCField* KTVFSBaseFile::getRPCFields(IKTRPCPath*) {
    return kNewFileFields;
}

// Serves the one field that is an object; the other indexes are texts and belong to
// getRPCFieldText. A failing getProperties is reported as a missing field, not with its own code.
int KTVFSBaseFile::getRPCObjectField(int index, unsigned* kttype, void** value) {
    if (index != kFieldProperties) return ZR_ENOENT;
    KTRef<IKTMap> properties;
    if (getProperties(properties.put()) != 0 || !properties) return ZR_ENOENT;
    return KTRPCSerializable__getObjectField(kttype, value, properties.get(), KTTYPE_IID_IKTMAP);
}

// The first filled slot in kOrder decides, even when it has no type: a primary without one on
// "a.jpg" leads to the type for the name, and the preview is not asked. With none of the three
// slots filled, the property "mime" is tried, then the name.
int KTVFSBaseFile::mimeTypeText(char* buffer, int size) {
    static const IKTVFSResourceType_e kOrder[] = {KTVFS_RES_PRIMARY, KTVFS_RES_ST, KTVFS_RES_PV};
    const char* name = getName();
    for (IKTVFSResourceType_e kind : kOrder) {
        if (!resources_[kind]) continue;
        const char* type = resources_[kind]->getMimeType();
        if (type && *type) return KTStr__copyOut(buffer, size, type, -1);
        // A folder gets no guess from its name here, since a folder called "a.jpg" would pass for
        // a picture.
        if (getFileType() == KTVFS_TYPE_DIRECTORY) return ZR_ENOENT;
        return KTStr__copyOut(buffer, size, zrmime__typeForPath(name ? name : ""), -1);
    }
    // A negative answer means no such text, and the name is used instead.
    int n = propertyText(this, "mime", buffer, size);
    if (n >= 0) return n;
    return KTStr__copyOut(buffer, size, zrmime__typeForPath(name ? name : ""), -1);
}

// Texts by table index. Values come from the virtual getters, so what a subclass overrides shows
// up in the record. Indexes without a case, such as 16 and 17 ("livestream", "flvstream"), are
// answered as absent.
int KTVFSBaseFile::getRPCFieldText(int index, char* buffer, int size) {
    switch (index) {
        case 0:
            return KTStr__copyOut(buffer, size, getID(), -1);
        case 1:
            return KTStr__formatInt(buffer, size, getFileType());
        case 2:
            return KTStr__copyOut(buffer, size, getName(), -1);
        case 3:
            return KTStr__copyOut(buffer, size, getParentID(), -1);
        case 4:
            return mimeTypeText(buffer, size);
        case 5:
            return KTStr__formatInt64(buffer, size, KTVFSFile__getSize(this));
        case 6:
            return KTStr__formatInt64(buffer, size, getCreationTime());
        case 7:
            return KTStr__formatInt64(buffer, size, getModifiedTime());
        case 8:
            return KTStr__formatInt64(buffer, size, getOrigTime());
        case 9:
            return propertyText(this, "xcstamp", buffer, size);
        case 10:
            return propertyText(this, "tnstamp", buffer, size);
        case 11:
            return propertyText(this, "mdstamp", buffer, size);
        case 12:
            return KTStr__copyOut(buffer, size, "full", -1);
        case 13:
            // The slot decides whether the field exists; the text is a reference made of id and
            // kind, and the resource itself is not opened.
            return resources_[KTVFS_RES_TN] ? idWithKind(getID(), "tn", buffer, size) : ZR_ENOENT;
        case 14:
            return resources_[KTVFS_RES_PV] ? idWithKind(getID(), "pv", buffer, size) : ZR_ENOENT;
        case 15:
            return resources_[KTVFS_RES_ST] ? idWithKind(getID(), "st", buffer, size) : ZR_ENOENT;
        case 19:
            return KTStr__formatInt64(buffer, size, getMetaVersion());
        case 20:
            return KTStr__copyOut(buffer, size, getName(), -1);
        case 21:
            return KTStr__copyOut(buffer, size, getMediaType(), -1);
        default:
            return ZR_ENOENT;
    }
}

// ---- KTVFSBaseResource and KTVFSBaseMetadataFileStreamInfo
// ---------------------------------------

KTVFSBaseResource::KTVFSBaseResource(IKTVFSResourceType_e kind, const char* mimeType, int64_t size,
                                     int64_t mtime, int64_t ctime)
    : kind_(kind), mimeType_(mimeType), size_(size), mtime_(mtime), ctime_(ctime) {}

int KTVFSBaseResource::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTVFSRESOURCE)
        return KTObj__answer(static_cast<IKTVFSResource*>(this), out);
    zrlog__print("BASEREZ", ZRLOG_WARNING, UNSUPPORTED_IFC, iid);
    return ZR_ENOENT;
}

// Refuses without a log line, unlike the other classes here. Even for the class id the pointer is
// that of the IKTMetadataFileStreamInfo face, so the receiver must cast from void* to that face
// before going down to the class.
int KTVFSBaseMetadataFileStreamInfo::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_CID_KTVFSBASEMETADATAFILESTREAMINFO)
        return KTObj__answer(static_cast<IKTMetadataFileStreamInfo*>(this), out);
    return ZR_ENOENT;
}

void KTVFSBaseMetadataFileStreamInfo::setMimeTypeText(const char* type) {
    // Null is stored as an empty text. The sizeof gives the room only while mimeType is an array
    // member; as a pointer it would yield the pointer's size.
    KTStr__copyOut(mimeType, sizeof(mimeType), type ? type : "", -1);
}
