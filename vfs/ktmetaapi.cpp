// The file API's method table and handlers.
#include "vfs/ktmetaapi.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/ktevent.h"
#include "core/ktjson.h"
#include "core/ktmap.h"
#include "core/ktstr.h"
#include "runtime/zrcodec.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrstring.h"
#include "runtime/zrthread.h"
#include "vfs/ktvfsadapter.h"
#include "vfs/ktvfsdownloadifc.h"
#include "vfs/ktvfsgeneric.h"

namespace {

// Key under which the access check leaves its verdict on the exchange. KTMetaApiACL::check writes
// "1" for the owner and "0" for another admitted caller, KTMetaApiRPC__isOwner reads it back, and
// hiddenFromCaller builds the private-file rule on that. Writer and reader must keep the same key
// and the same two texts.
const char kOwnerAttribute[] = "metaapi.owner";
// What the catalogue and the service keep at the top of a shared folder: never an object a
// request can name.
const char kHiddenFolder[] = ".xjdata";
// Compared without regard to case, as the folder name above is, both when a request names an
// object and when a listing is filtered.
const char kDiskFile[] = ".xjid";

// Looks at the first character alone: "1", "10", "True" and "t" count as true, while "yes", "0",
// an empty text and an absent argument count as false.
bool isTrue(const char* text) {
    return text && (text[0] == '1' || text[0] == 'T' || text[0] == 't');
}

// Treats an absent argument and a blank one alike, so a client may send an empty field where it
// wants the default.
bool isEmpty(const char* text) {
    return !text || !*text;
}

// Decimal (strict enough for window numbers); `fallback` when absent or empty.
int64_t number(const char* text, int64_t fallback) {
    if (isEmpty(text)) return fallback;
    // Trailing text is not checked: "12abc" gives 12, and "abc" gives 0 rather than the fallback,
    // which covers absent or empty text alone.
    return strtoll(text, nullptr, 10);
}

// The context's server object, or null.
KTRef<KTMetaApiRPC> serverOf(IKTRPCContext* context) {
    // The KTRef takes over the reference that getServerObject hands out, and retain adds one for
    // the result, so the server object outlives this function's own hold. An absent object, or one
    // of another class, makes the cast null; handlers test the result before they use it.
    KTRef<IKTObj> object(context->getServerObject());
    auto* server = dynamic_cast<KTMetaApiRPC*>(object.get());
    return KTRef<KTMetaApiRPC>::retain(server);
}

// Sets a file object as a record "file" (or any serialisable object) under `key`.
int setRecord(IKTRPCEnvelope* rs, const char* key, IKTObj* object) {
    KTRef<IKTRPCSerializable> record;
    // Prefers the object's serialisable face, so that the envelope gets something that can write
    // itself as a record; an object without that face is passed on as it is.
    if (record.query(object, KTTYPE_IID_IKTRPCSERIALIZABLE) == 0)
        return rs->setObject(key, record.get());
    return rs->setObject(key, object);
}

// Turns the store's creation errors into the API's fault numbers. Codes without a case go back
// unchanged, so callers can still get a negative store code. createCommon also sends a failed
// parent lookup through here, so a refused "parentid" is answered as an invalid name.
int mapCreateError(int rc) {
    switch (rc) {
        case ZR_ENAMETOOLONG:
            return KTFAULT_NAME_TOO_LONG;
        case ZR_EINVAL:
            return KTFAULT_INVALID_NAME;
        case ZR_EEXIST:
            return KTFAULT_FILE_EXISTS;
        default:
            return rc;
    }
}

// An object without an id counts as the top folder too. moveFile, updateFile and removeFile refuse
// such an object, so the share itself can't be renamed, changed or deleted through them.
bool isRoot(IKTMetadataFile* file) {
    const char* id = file->getID();
    return !id || strcmp(id, "0") == 0;
}

// The object `id` names into *out: 0; 822 for an object that is no object of the share (the
// catalogue's own files), 804 for any other failure.
int byId(IKTVFS* vfs, const char* valtoken, const char* id, KTRef<IKTMetadataFile>* out) {
    const int rc = vfs->getFileByID(valtoken, id, 0, out->put());
    if (rc == ZR_EINVAL) return KTFAULT_INVALID_NAME;
    // A lookup that reports success but leaves *out null is a failure here too, so callers may use
    // *out without a test of their own once this returns 0.
    return rc < 0 || !*out ? KTFAULT_NO_FILE : 0;
}

// The catalogue's hidden folder or the service's disk file at the top of the share, as an older
// catalogue may list them: never shown, hidden files asked for or not.
bool isCatalogueOwn(IKTMetadataFile* file) {
    // Matches directly below the top folder alone, where the parent id is "0". An object of the
    // same name deeper in the tree is still listed, although KTMetaApiRPC__isValidName refuses to
    // create one at any depth.
    const char* parent = file->getParentID();
    const char* name = file->getName();
    return parent && strcmp(parent, "0") == 0 && name &&
           (strcasecmp(name, kHiddenFolder) == 0 || strcasecmp(name, kDiskFile) == 0);
}

// Refuses the private files of the owner to a caller that is not the owner.
bool hiddenFromCaller(IKTRPCContext* context, IKTMetadataFile* file) {
    // The owner sees everything, so the property is not even read. An exchange without a stored
    // verdict counts as not the owner's, which errs towards hiding.
    if (KTMetaApiRPC__isOwner(context)) return false;
    // Asks for the value in whatever type the store keeps, since the flag may be a text or a
    // number. A failed read means the object carries no such mark and is shown.
    unsigned tag = KTTYPE_ANY;
    void* value = nullptr;
    if (file->getProperty("private", &tag, &value) != 0) return false;
    bool isPrivate = false;
    // The tag decides how `value` is to be read. A text is a pointer and goes through isTrue; an
    // integer is carried in the pointer itself, so it is cast and not dereferenced. An object is
    // not taken as a flag, but it came with a reference that has to be dropped here.
    if (tag == KTTYPE_STRING)
        isPrivate = isTrue(static_cast<const char*>(value));
    else if (tag == KTTYPE_INT || tag == KTTYPE_INT32)
        isPrivate = reinterpret_cast<intptr_t>(value) == 1;
    else if (KTTYPE__isObject(tag) && value)
        static_cast<IKTObj*>(value)->dnref();
    return isPrivate;
}

// ---- handlers ---------------------------------------------------------------------------------

int getVersion(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope*, IKTRPCEnvelope* rs) {
    rs->setString("version", "WIN32 RARAZUV - 4.5.5.26");
    rs->setString("builddate", __DATE__ " " __TIME__);
    return 0;
}

// Answers the volume's numbers as decimal texts, and posts an event when the volume is more than
// nine tenths full. The numbers go out whether or not the event is posted.
int statFS(const KTRPCMethod_s*, IKTRPCContext* context, IKTRPCEnvelope*, IKTRPCEnvelope* rs) {
    auto server = serverOf(context);
    if (!server) return KTFAULT_NOT_AUTHORIZED;
    IKTVFS* vfs = server->getVFS();
    if (!vfs) return KTFAULT_STORAGE_OFFLINE;
    KTVFSStatFS st{};
    if (vfs->statFS(&st) < 0) return KTFAULT_NOT_IMPLEMENTED;
    char text[32];
    // One buffer serves all the numbers: each is formatted and handed to setString before the next
    // overwrites it. 32 bytes hold the 20 digits of the largest 64-bit value and the terminator.
    auto put = [&](const char* key, unsigned long long value) {
        snprintf(text, sizeof text, "%llu", value);
        rs->setString(key, text);
    };
    put("bsize", st.bsize);
    put("namelen", st.namelen);
    put("blocks", st.blocks);
    put("bfree", st.bfree);
    put("files", st.files);
    put("ffree", st.ffree);
    put("flags", st.flags);
    // The first test keeps a volume that reports no blocks from a division by zero, and the casts
    // keep the quotient from being cut to 0 or 1. With 1000 blocks, 99 free gives 0.901 and posts
    // the event; 100 free gives 0.9, which is not above the limit. No state is kept, so every call
    // above the limit posts again.
    if (st.blocks > 0 && double(st.blocks - st.bfree) / double(st.blocks) > 0.9) {
        static KTStrStatic domain("ktcore.disk.full");
        // The event carries the id of the VFS, so that a listener can tell which volume is filling
        // up; a VFS without an id is reported as an empty text, because the string can't be built
        // from null.
        KTRef<KTStrHeap> value(new KTStrHeap(vfs->getVFSID() ? vfs->getVFSID() : ""));
        KTEvent__post(0, &domain, value->obj(), nullptr);
    }
    return 0;
}

// The parent named by "parentid" (null without one). 0 or the lookup's error.
int parentOf(IKTVFS* vfs, IKTRPCEnvelope* rq, KTRef<IKTMetadataFile>* parent) {
    const char* parentId = rq->getArgument("parentid");
    // No parent is not an error: `parent` stays null with result 0, and createObject is then
    // called with a null parent.
    if (isEmpty(parentId)) return 0;
    return vfs->getFileByID(rq->getArgument("valtoken"), parentId, 0, parent->put());
}

// The request's arguments without the caller's credential and addressing, as creation
// properties (the store logs properties it does not know).
KTRef<KTMap> creationProperties(IKTRPCEnvelope* rq) {
    KTRef<KTMap> map(KTMap__new(nullptr, 256, 256, nullptr));
    KTRef<IKTIter> iter;
    // Without an iterator the map goes back empty, and without a map the result is null;
    // createCommon passes either on to createObject.
    if (!map || rq->newArgumentIterator(iter.put()) != 0) return map;
    for (;;) {
        // The envelope's iterator yields the argument names as texts.
        unsigned tag = KTTYPE_STRING;
        void* value = nullptr;
        if (iter->getNext(&tag, &value) < 0) break;
        // The names left out are the credential and the two routing arguments. Everything else the
        // client sent goes in, including "filename" and "parentid", so a new request argument
        // becomes a creation property unless it is added to this list.
        const char* name = static_cast<const char*>(value);
        if (!name || strcmp(name, "valtoken") == 0 || strcmp(name, "deviceid") == 0 ||
            strcmp(name, "serviceid") == 0)
            continue;
        const char* text = rq->getArgument(name);
        if (text) map->setStringAtKey(name, text, 0);
    }
    return map;
}

// Shared by createFile and createLink, which differ in the type they pass and in the checks they
// make first. The name is checked before any lookup, so a refused name never reaches the store.
int createCommon(IKTRPCContext* context, IKTRPCEnvelope* rq, IKTRPCEnvelope* rs, int type) {
    auto server = serverOf(context);
    if (!server) return KTFAULT_NOT_AUTHORIZED;
    IKTVFS* vfs = server->getVFS();
    if (!vfs) return KTFAULT_STORAGE_OFFLINE;
    const char* name = rq->getArgument("filename");
    if (!KTMetaApiRPC__isValidName(name)) {
        zrlog__print("API", ZRLOG_WARNING, "Refusing the name of a new object\n");
        return KTFAULT_INVALID_NAME;
    }
    KTRef<IKTMetadataFile> parent;
    int rc = parentOf(vfs, rq, &parent);
    if (rc < 0) return mapCreateError(rc);
    KTRef<KTMap> properties = creationProperties(rq);
    KTRef<IKTMetadataFile> file;
    rc = vfs->createObject(rq->getArgument("valtoken"), parent.get(), name, type,
                           KTVFS_CREATE_RESERVED, properties.get(), file.put());
    if (rc < 0) return mapCreateError(rc);
    // The times a client sends belong to the file it is uploading, so they replace the ones the
    // store set at creation. They are set after createObject because they need the object, and
    // commitChanges then writes them out. Links keep the store's times.
    if (type != KTVFS_TYPE_LINK) {
        if (!isEmpty(rq->getArgument("mtime"))) file->setModifiedTime(rq->getInt64("mtime"));
        if (!isEmpty(rq->getArgument("ctime"))) file->setCreationTime(rq->getInt64("ctime"));
        file->commitChanges(0);
    }
    return setRecord(rs, "file", file.get());
}

int createFile(const KTRPCMethod_s*, IKTRPCContext* context, IKTRPCEnvelope* rq,
               IKTRPCEnvelope* rs) {
    const char* typeText = rq->getArgument("type");
    // Base 0 lets the client write the type in decimal, in hex with "0x" or in octal with a
    // leading zero: "0x10" is 16 and "010" is 8. Without a type it is 0.
    const int type = isEmpty(typeText) ? 0 : int(strtoul(typeText, nullptr, 0));
    return createCommon(context, rq, rs, type);
}

int createLink(const KTRPCMethod_s*, IKTRPCContext* context, IKTRPCEnvelope* rq,
               IKTRPCEnvelope* rs) {
    // A link's reference must contain both the device id and the service id sent beside it.
    // creationProperties drops those two arguments, so the reference text is what carries them
    // into the new object.
    const char* reference = rq->getArgument("reference");
    const char* deviceId = rq->getArgument("deviceid");
    const char* serviceId = rq->getArgument("serviceid");
    if (!reference || !deviceId || !serviceId || !strstr(reference, deviceId) ||
        !strstr(reference, serviceId))
        return KTFAULT_INVALID_ARGUMENT;
    return createCommon(context, rq, rs, KTVFS_TYPE_LINK);
}

// Answers how far an upload has come. The tracker is asked first; when it does not know the file,
// the stored size stands in for both numbers.
int uploadProgress(const KTRPCMethod_s*, IKTRPCContext* context, IKTRPCEnvelope* rq,
                   IKTRPCEnvelope* rs) {
    auto server = serverOf(context);
    if (!server) return KTFAULT_NOT_IMPLEMENTED;
    IKTVFSProgressTracker* tracker = server->getTracker();
    if (!tracker) {
        zrlog__print("APIRPC", ZRLOG_ERROR, "m_ptracker was null\n");
        return KTFAULT_NOT_IMPLEMENTED;
    }
    const char* fileId = rq->getArgument("fileid");
    int64_t done = 0, total = 0;
    char text[32];
    // Success returns from within the branch below. Any other result is logged and leads to the
    // lookup of the stored file, so it does not end the call.
    int rc = tracker->getProgressStatus(fileId, &done, &total);
    if (rc == 0) {
        snprintf(text, sizeof text, "%lld", (long long)done);
        rs->setString("offset", text);
        snprintf(text, sizeof text, "%lld", (long long)total);
        rs->setString("length", text);
        return 0;
    }
    zrlog__print("APIRPC", ZRLOG_ERROR, "getProgressStatus ret=%d\n", rc);
    IKTVFS* vfs = server->getVFS();
    if (!vfs) return KTFAULT_STORAGE_OFFLINE;
    KTRef<IKTMetadataFile> file;
    rc = vfs->getFileByID(rq->getArgument("valtoken"), fileId, 0, file.put());
    // Offset and length get the same number, so a file that is in the store and no longer tracked
    // reads as fully uploaded. When the lookup finds nothing, both are "0" and its error is
    // returned with them.
    snprintf(text, sizeof text, "%lld", (long long)(file ? file->getFileSize() : 0));
    rs->setString("offset", text);
    rs->setString("length", text);
    return rc;
}

// Moves, renames or does both in one call. An empty "filename" keeps the name and an empty
// "parentid" keeps the folder. The object is resolved and checked before the destination, so a bad
// "fileid" is reported first.
int moveFile(const KTRPCMethod_s*, IKTRPCContext* context, IKTRPCEnvelope* rq, IKTRPCEnvelope* rs) {
    auto server = serverOf(context);
    if (!server) return ZR_ENOENT;
    IKTVFS* vfs = server->getVFS();
    if (!vfs) return KTFAULT_STORAGE_OFFLINE;
    const char* valtoken = rq->getArgument("valtoken");
    const char* fileId = rq->getArgument("fileid");
    if (isEmpty(fileId)) return KTFAULT_NO_FILE;
    KTRef<IKTMetadataFile> file;
    if (int fault = byId(vfs, valtoken, fileId, &file)) return fault;
    if (isRoot(file.get())) return KTFAULT_NOT_AUTHORIZED;
    const char* name = rq->getArgument("filename");
    // An empty name is allowed here, unlike at creation, because it means that the object keeps
    // its name; a name that is given has to pass the same check.
    if (!isEmpty(name) && !KTMetaApiRPC__isValidName(name)) return KTFAULT_INVALID_NAME;
    const char* parentId = rq->getArgument("parentid");
    KTRef<IKTMetadataFile> parent;
    if (!isEmpty(parentId)) {
        // A parent that cannot be found must not degrade to a rename of the record alone.
        if (int fault = byId(vfs, valtoken, parentId, &parent)) return fault;
    } else if (file->getParentID()) {
        // For a plain rename the object's present folder is passed as the destination. The result
        // of this lookup is not examined, so `parent` may still be null when moveObject is called.
        vfs->getFileByID(valtoken, file->getParentID(), 0, parent.put());
    }
    KTRef<IKTMetadataFile> moved;
    // A null name tells the store to keep the present one. The upload tracker goes along so that a
    // move that has to transfer bytes can report progress.
    int rc = vfs->moveObject(valtoken, file.get(), parent.get(), isEmpty(name) ? nullptr : name, 0,
                             server->getTracker(), moved.put());
    if (rc == ZR_ENAMETOOLONG) return KTFAULT_NAME_TOO_LONG;
    if (rc == ZR_EEXIST) return KTFAULT_FILE_EXISTS;
    if (rc < 0) return rc;
    // The store may answer with a new object for the moved file; if it hands none out, the record
    // is written from the object that was looked up.
    return setRecord(rs, "file", moved ? moved.get() : file.get());
}

// "name=value;name=value" items (a name runs to the next "=").
void applyPropertyItems(IKTMetadataFile* file, const char* text) {
    const char* p = text;
    while (*p) {
        // Works from one "=" to the following ";". For "a=1;b=x=y" the first round sets a to "1"
        // and the second sets b to "x=y", since a value ends at a semicolon and not at a further
        // "=".
        const char* eq = strchr(p, '=');
        if (!eq) {
            // Text without any "=" left is taken as a bare name, cut to 32 characters and set to
            // an empty value, and it ends the walk. "a=1;b" therefore sets a to "1" and b to "".
            std::string name(p, strnlen(p, 32));
            if (!name.empty()) file->setProperty(name.c_str(), KTTYPE_STRING, (void*)"");
            return;
        }
        std::string name(p, size_t(eq - p));
        // Names are cut to 31 characters and values to 255, without an error. `p` moves on from
        // the semicolon found in the original text, so a cut item does not shift the ones that
        // follow. An item with an empty name is skipped.
        if (name.size() > 31) name.resize(31);
        const char* valueStart = eq + 1;
        const char* semi = strchr(valueStart, ';');
        const size_t valueLength = semi ? size_t(semi - valueStart) : strlen(valueStart);
        std::string value(valueStart, valueLength > 255 ? 255 : valueLength);
        if (!name.empty()) file->setProperty(name.c_str(), KTTYPE_STRING, (void*)value.c_str());
        if (!semi) return;
        p = semi + 1;
    }
}

// Applies the changes the request carries, one after the other. A failed step is noted in `result`
// and the later ones still run, so a later failure replaces an earlier one in the answer.
// commitChanges is called when no noted step has failed.
int updateFile(const KTRPCMethod_s*, IKTRPCContext* context, IKTRPCEnvelope* rq, IKTRPCEnvelope*) {
    auto server = serverOf(context);
    const char* fileId = rq->getArgument("fileid");
    if (!server || !fileId) return KTFAULT_NOT_AUTHORIZED;
    IKTVFS* vfs = server->getVFS();
    if (!vfs) return KTFAULT_STORAGE_OFFLINE;
    KTRef<IKTMetadataFile> file;
    int rc = vfs->getFileByID(rq->getArgument("valtoken"), fileId, 0, file.put());
    if (rc < 0) return rc == ZR_EINVAL ? KTFAULT_INVALID_NAME : rc;
    if (isRoot(file.get())) return KTFAULT_NOT_AUTHORIZED;
    // What only the owner may change is judged against this call's caller.
    const KTVFSChangesBy changes(file.get(), context->getCaller());
    int result = 0;
    // Growth is checked against the free space first. From 1000 to 5000 bytes takes 4000 more:
    // with 4096-byte blocks and none available the answer is "no space", with one available
    // setFileSize is tried. Shrinking skips the check, and so does a volume whose numbers can't be
    // read; there setFileSize alone decides.
    const char* fsize = rq->getArgument("fsize");
    if (!isEmpty(fsize)) {
        const int64_t size = zrstrtoll(fsize, nullptr, 0);
        const int64_t current = file->getFileSize();
        KTVFSStatFS st{};
        if (size > current && vfs->statFS(&st) == 0 &&
            uint64_t(st.bsize) * st.bavail < uint64_t(size - current)) {
            result = KTFAULT_NO_SPACE;
        } else {
            rc = file->setFileSize(size);
            if (rc < 0) result = rc == ZR_ENOSPC ? KTFAULT_NO_SPACE : rc;
        }
    }
    // Empty means unchanged for the times and for "tnstamp", so a client can send the full set of
    // arguments and fill in just the ones it wants to set.
    if (!isEmpty(rq->getArgument("mtime"))) {
        rc = file->setModifiedTime(zrstrtoll(rq->getArgument("mtime"), nullptr, 0));
        if (rc < 0) result = rc;
    }
    if (!isEmpty(rq->getArgument("ctime"))) {
        rc = file->setCreationTime(zrstrtoll(rq->getArgument("ctime"), nullptr, 0));
        if (rc < 0) result = rc;
    }
    const char* tnstamp = rq->getArgument("tnstamp");
    if (!isEmpty(tnstamp)) {
        rc = file->setProperty("tnstamp", KTTYPE_STRING, (void*)tnstamp);
        if (rc < 0) result = rc;
    }
    const char* properties = rq->getArgument("properties");
    // Two notations share this argument, told apart by the first character: "{" starts a JSON
    // object, anything else is read as "name=value" items. Leading white space before the brace
    // thus selects the second form. Results of these property calls do not enter `result`.
    if (properties && properties[0] == '{') {
        KTRef<KTMap> map;
        if (KTJSONParser__parseString(map.put(), properties, int(strlen(properties))) > 0 && map)
            file->setProperties(map.get());
    } else if (properties) {
        applyPropertyItems(file.get(), properties);
    }
    if (result == 0) file->commitChanges(0);
    return result;
}

// Deletes one object. The "recurse" argument turns into a delete flag; without it the store
// refuses a folder that still has contents, and that refusal gets a fault number of its own.
int removeFile(const KTRPCMethod_s*, IKTRPCContext* context, IKTRPCEnvelope* rq, IKTRPCEnvelope*) {
    unsigned flags = 0;
    if (isTrue(rq->getArgument("recurse"))) {
        zrlog__print("API", ZRLOG_INFO, "  -- removeFile RECURSIVE!\n");
        flags = KTVFS_DELETE_RECURSIVE;
    } else {
        zrlog__print("API", ZRLOG_INFO, "  -- removeFile NON-RECURSIVE!\n");
    }
    auto server = serverOf(context);
    const char* fileId = rq->getArgument("fileid");
    if (!server || !fileId) return KTFAULT_NOT_AUTHORIZED;
    IKTVFS* vfs = server->getVFS();
    if (!vfs) return KTFAULT_STORAGE_OFFLINE;
    const char* valtoken = rq->getArgument("valtoken");
    KTRef<IKTMetadataFile> file;
    int rc = vfs->getFileByID(valtoken, fileId, 0, file.put());
    if (rc < 0) return rc == ZR_EINVAL ? KTFAULT_INVALID_NAME : rc;
    if (isRoot(file.get())) return KTFAULT_NOT_AUTHORIZED;
    rc = vfs->deleteObject(valtoken, nullptr, file.get(), flags);
    // A folder that still holds something, without "recurse": 814 ("Failed to delete").
    return rc == ZR_ENOTEMPTY ? KTFAULT_DELETE_FAILED : rc;
}

// Finds the object by "fileid", or else by a path in "filename" relative to "parentid". A fileid
// wins when both are sent. Both ways meet at the private-file check before anything is written to
// the answer.
int getFile(const KTRPCMethod_s*, IKTRPCContext* context, IKTRPCEnvelope* rq, IKTRPCEnvelope* rs) {
    auto server = serverOf(context);
    if (!server) return KTFAULT_NOT_AUTHORIZED;
    IKTVFS* vfs = server->getVFS();
    if (!vfs) return KTFAULT_STORAGE_OFFLINE;
    const char* valtoken = rq->getArgument("valtoken");
    const char* fileId = rq->getArgument("fileid");
    KTRef<IKTMetadataFile> file;
    if (!isEmpty(fileId)) {
        if (int fault = byId(vfs, valtoken, fileId, &file)) return fault;
    } else {
        const char* name = rq->getArgument("filename");
        if (isEmpty(name)) return KTFAULT_INVALID_ARGUMENT;
        // A path is checked component by component, so ".." or one of the catalogue's own names
        // anywhere in it is refused. The answer is the one for a path that leads nowhere, not the
        // invalid-name fault.
        if (!KTMetaApiRPC__isValidPath(name)) return KTFAULT_NAMED_FILE_MISSING;
        const char* parentId = rq->getArgument("parentid");
        KTRef<IKTMetadataFile> parent;
        // For the top folder `parent` stays null, which leaves the context's folder null, so "0"
        // and no parentid come to the same lookup.
        if (!isEmpty(parentId) && strcmp(parentId, "0") != 0) {
            if (int fault = byId(vfs, valtoken, parentId, &parent)) return fault;
        }
        KTVFSContext ctx{};
        ctx.valtoken = valtoken;
        ctx.path = name;
        ctx.folder = parent.get();
        int rc = vfs->lookupPath(&ctx, 0, nullptr, 0);
        KTRef<IKTMetadataFile> folderHeld(ctx.folder);
        file.reset(ctx.object);
        if (rc < 0 || !file) return KTFAULT_NAMED_FILE_MISSING;
    }
    // Answers the same fault as an unknown fileid does, so that a caller who is not the owner
    // doesn't learn from a fileid that a private file exists.
    if (hiddenFromCaller(context, file.get())) return KTFAULT_NO_FILE;
    const char* allprops = rq->getArgument("allprops");
    // Has to be set before setRecord below, so that the wish for a short record is known when the
    // record is made. Without the argument, or with anything not starting with "0", the record
    // stays full.
    if (allprops && allprops[0] == '0') context->getCaller()->briefRecords = true;
    setRecord(rs, "file", file.get());
    const char* includePath = rq->getArgument("includepath");
    if (includePath && includePath[0] == '1' && !isRoot(file.get())) {
        zrlog__print("API", ZRLOG_INFO, "Including path walk in getFile response...\n");
        zrlog__print("API", ZRLOG_INFO, "  THEFILE = [%s] '%s'\n", file->getID(), file->getName());
        KTRef<KTListIterator> path(
            new KTListIterator(nullptr, KTTYPE_IID_IKTMETADATAFILE, KTLISTITER_OWNLIST, nullptr));
        // Climbs from the file towards the top and appends each folder on the way, nearest first.
        // For a file in a/b the list holds b, then a; the file itself and the top folder are not
        // in it. A parent that can't be looked up ends the climb, and the list then holds what was
        // found so far.
        KTRef<IKTMetadataFile> at = file;
        // The bound makes the climb end even if the stored parent ids form a ring.
        for (int n = 1; n <= 4096; ++n) {
            const char* parentId = at->getParentID();
            if (isEmpty(parentId) || strcmp(parentId, "0") == 0) break;
            KTRef<IKTMetadataFile> parent;
            if (vfs->getFileByID(valtoken, parentId, 0, parent.put()) < 0 || !parent) break;
            zrlog__print("API", ZRLOG_INFO, "   [%2d] = [%s] '%s'\n", n, parent->getID(),
                         parent->getName());
            path->append(parent.get());
            at = parent;
        }
        rs->setObject("path", static_cast<IKTIter*>(path.get()));
    }
    return 0;
}

// The paging step shared by listings and searches.
int page(IKTRPCContext* context, IKTRPCEnvelope* rq, IKTRPCEnvelope* rs, IKTIter* items,
         IKTVFS* vfs) {
    const char* maxText = rq->getArgument("maxcount");
    const char* offsetText = rq->getArgument("offset");
    const char* pageText = rq->getArgument("pageoffset");
    // Pages hold 32 items unless "maxcount" says otherwise. "offset" counts items and wins when
    // both are given; "pageoffset" counts pages, so pageoffset 2 with maxcount 50 starts at item
    // 100. listFiles works out the same pair before it calls the store, and the two must stay in
    // step.
    const int count = int(number(maxText, 32));
    const int offset =
        !isEmpty(offsetText) ? int(number(offsetText, 0)) : int(number(pageText, 0)) * count;
    const bool showHidden = isTrue(rq->getArgument("showhidden"));
    KTRef<IKTWindowedIterator> window;
    // An iterator that already has the windowed face is used as it stands, its source having
    // placed the page. A plain one is wrapped in a window that filters, skips to the offset and
    // counts.
    if (window.query(items, KTTYPE_IID_IKTWINDOWEDITERATOR) != 0) {
        // The filter also hides the owner's private files from other callers.
        struct Filter : KTMetaApiFileFilter {
            IKTRPCContext* context = nullptr;
            bool showHidden = false;
            // A result of 1 drops the item and 0 keeps it. "showhidden" switches off the dot-name
            // rule alone; the other two tests run for each file whatever the client asked for.
            int accept(unsigned kttype, void* value) override {
                if (!showHidden && filter(kttype, value)) return 1;
                if (kttype == KTTYPE_IID_IKTMETADATAFILE && value &&
                    isCatalogueOwn(static_cast<IKTMetadataFile*>(value)))
                    return 1;
                if (kttype == KTTYPE_IID_IKTMETADATAFILE && value &&
                    hiddenFromCaller(context, static_cast<IKTMetadataFile*>(value)))
                    return 1;
                return 0;
            }
        };
        KTRef<Filter> filter(new Filter());
        // The filter keeps a plain pointer to the exchange, which it needs for the owner's
        // verdict. It must therefore not be used after the exchange has ended.
        filter->context = context;
        filter->showHidden = showHidden;
        KTRef<KTWindowedIter> made;
        // Negative numbers from the request are raised to 0 before they reach the window. The last
        // argument is the total, with -1 because it is not known here.
        int rc = KTWindowedIter__newWithTotal(made.put(), items, filter.get(),
                                              offset < 0 ? 0 : offset, count < 0 ? 0 : count, -1);
        if (rc < 0) return rc;
        window.reset(made.release());
    }
    // Echoes the position in the form the client used, so it can match the answer to its request;
    // without either argument it is told "pageoffset" 0.
    if (!isEmpty(offsetText)) {
        rs->setString("offset", offsetText);
    } else {
        rs->setString("pageoffset", isEmpty(pageText) ? "0" : pageText);
    }
    rs->setString("maxcount", isEmpty(maxText) ? "32" : maxText);
    if (count > 0) {
        // Searches pass their VFS, which may wrap the page in an iterator of its own that answers
        // in bulk. Listings pass null and send the window itself, as does a search whose VFS makes
        // no such iterator.
        KTRef<IKTIter> bulk(vfs ? vfs->prepareBulkResponse(window.get()) : nullptr);
        rs->setObject("files",
                      bulk ? static_cast<IKTObj*>(bulk.get()) : static_cast<IKTObj*>(window.get()));
        KTRef<IKTRPCArgumentValue> countValue;
        if (window->getCountArgument(countValue.put()) == 0)
            rs->setObject("count", countValue.get());
    } else {
        // With a maxcount of 0 or less no "files" are sent. The window is still run to its end, so
        // that what it counts on the way is there for the total below. Objects it yields come with
        // a reference, which is dropped here.
        for (;;) {
            unsigned tag = KTTYPE_ANY;
            void* value = nullptr;
            if (window->getNext(&tag, &value) < 0) break;
            if (value && KTTYPE__isObject(tag)) static_cast<IKTObj*>(value)->dnref();
        }
    }
    // The total is sent unless the client says it can do without it.
    if (!isTrue(rq->getArgument("omitcount"))) {
        KTRef<IKTRPCArgumentValue> total;
        if (window->getTotalCountArgument(total.put()) == 0)
            rs->setObject("totalcount", total.get());
    }
    return 0;
}

int listFiles(const KTRPCMethod_s*, IKTRPCContext* context, IKTRPCEnvelope* rq,
              IKTRPCEnvelope* rs) {
    auto server = serverOf(context);
    if (!server) return KTFAULT_INVALID_ARGUMENT;
    IKTVFS* vfs = server->getVFS();
    if (!vfs) return KTFAULT_STORAGE_OFFLINE;
    const char* parentId = rq->getArgument("parentid");
    // Without a parent the top folder is listed; its id is "0".
    if (isEmpty(parentId)) parentId = "0";
    const char* filter = rq->getArgument("filtercrit");
    if (isEmpty(filter)) filter = nullptr;
    KTRef<IKTMetadataFile> parent;
    int rc = vfs->getFileByID(rq->getArgument("valtoken"), parentId, 0, parent.put());
    if (rc < 0 || !parent) {
        if (rc >= 0) rc = ZR_ENOENT;
        zrlog__print("APIRPC", ZRLOG_VERBOSE, "NO-SUCH-FILE: parentid='%s' ret=%d\n", parentId, rc);
        if (rc == ZR_EINVAL) return KTFAULT_INVALID_NAME;
        return rc;
    }
    // A private folder is answered like one that does not exist; otherwise its children could be
    // listed by a caller who is not shown the folder itself.
    if (hiddenFromCaller(context, parent.get())) return KTFAULT_NO_FILE;
    const int count = int(number(rq->getArgument("maxcount"), 32));
    const char* offsetText = rq->getArgument("offset");
    const int offset = !isEmpty(offsetText) ? int(number(offsetText, 0))
                                            : int(number(rq->getArgument("pageoffset"), 0)) * count;
    // Bit 1 asks the store to leave hidden files out. It is a first cut; for plain lists the
    // filter in page() applies the rule again.
    const unsigned flags = isTrue(rq->getArgument("showhidden")) ? 0 : 1;
    // The listing's event names the call's caller where the VFS lists for one.
    KTRef<IKTVFSFileOpener> opener;
    if (opener.query(vfs, KTTYPE_IID_IKTVFSFILEOPENER) != 0) opener.reset();
    // One lambda for both ways of listing, so that the first call and the possible second one use
    // the same flags, sort order and filter and differ in the range alone.
    const auto list = [&](int from, int most, IKTIter** out) {
        return opener ? opener->listChildrenFor(parent.get(), flags, rq->getArgument("sortcrit"),
                                                filter, from, most, context->getCaller(), out)
                      : parent->iterateChildren(out, flags, rq->getArgument("sortcrit"), filter,
                                                from, most);
    };
    KTRef<IKTIter> children;
    rc = list(offset, count, children.put());
    // A store that answers a plain list has cut it already; the window must see the whole
    // listing to place the page and count the total, so ask again for all of it.
    KTRef<IKTWindowedIterator> windowed;
    if (rc == 0 && windowed.query(children.get(), KTTYPE_IID_IKTWINDOWEDITERATOR) != 0)
        rc = list(0, -1, children.put());
    // A listing may also answer a fault number (600: a date folder without a month name).
    if (rc != 0) {
        zrlog__print("APIRPC", ZRLOG_VERBOSE, "FAILED ITERATING CHILDREN: parentid='%s' ret=%d\n",
                     parentId, rc);
        return rc;
    }
    return page(context, rq, rs, children.get(), nullptr);
}

int searchFiles(const KTRPCMethod_s*, IKTRPCContext* context, IKTRPCEnvelope* rq,
                IKTRPCEnvelope* rs) {
    auto server = serverOf(context);
    if (!server) return KTFAULT_NOT_IMPLEMENTED;
    IKTVFS* vfs = server->getVFS();
    if (!vfs) return KTFAULT_STORAGE_OFFLINE;
    const char* valtoken = rq->getArgument("valtoken");
    const int count = int(number(rq->getArgument("maxcount"), 32));
    const char* offsetText = rq->getArgument("offset");
    const int offset = !isEmpty(offsetText) ? int(number(offsetText, 0))
                                            : int(number(rq->getArgument("pageoffset"), 0)) * count;
    KTRef<IKTMetadataFile> folder;
    const char* parentId = rq->getArgument("parentid");
    // A parent of "0" or none leaves the folder null, so the search is not tied to a folder. Any
    // other id must resolve, or the search ends with its fault instead of running over more than
    // was asked for.
    if (!isEmpty(parentId) && strcmp(parentId, "0") != 0) {
        if (int fault = byId(vfs, valtoken, parentId, &folder)) return fault;
    }
    KTRef<IKTVFSAdvSearchable> searchable;
    // Searching is an optional face of a VFS; one without it gets the "not implemented" fault, not
    // an empty result.
    if (searchable.query(vfs, KTTYPE_IID_IKTVFSADVSEARCHABLE) != 0) return KTFAULT_NOT_IMPLEMENTED;
    KTVFSContext ctx{};
    ctx.valtoken = valtoken;
    ctx.folder = folder.get();
    KTRef<IKTIter> results;
    int rc = searchable->advSearchFiles(
        &ctx, rq->getArgument("searchcrit"), rq->getArgument("sortcrit"), offset, count,
        isTrue(rq->getArgument("showhidden")) ? 0 : 1, results.put());
    if (rc < 0 || !results) return KTFAULT_INVALID_ARGUMENT;
    return page(context, rq, rs, results.get(), vfs);
}

int notImplemented(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope*, IKTRPCEnvelope*) {
    return KTFAULT_NOT_IMPLEMENTED;
}

// Hands the whole exchange to the service's own handler, with the command name and service id
// picked out. Whatever the handler returns is the method's result.
int sendServiceCommand(const KTRPCMethod_s* method, IKTRPCContext* context, IKTRPCEnvelope* rq,
                       IKTRPCEnvelope* rs) {
    auto server = serverOf(context);
    if (!server || !server->getCommandHandler()) return KTFAULT_NOT_IMPLEMENTED;
    return server->getCommandHandler()->handleServiceCommand(
        server->getServiceID(), rq->getArgument("cmd"), method, context, rq, rs);
}

// Starts a copy, possibly to another VFS, and answers the id to poll it by. Source and destination
// are resolved first, so that a wrong id is reported in this call; later trouble in a queued run
// shows up in the tracker, through transferProgress. The client must send that id to
// cancelOperation to stop the copy.
int copyFile(const KTRPCMethod_s*, IKTRPCContext* context, IKTRPCEnvelope* rq, IKTRPCEnvelope* rs) {
    auto server = serverOf(context);
    if (!server) {
        zrlog__print("METAAPI", ZRLOG_ERROR, "No private object?\n");
        return KTFAULT_NOT_AUTHORIZED;
    }
    IKTVFS* vfs = server->getVFS();
    if (!vfs) return KTFAULT_STORAGE_OFFLINE;
    const char* valtoken = rq->getArgument("valtoken");
    const char* fileId = rq->getArgument("fileid");
    KTRef<IKTMetadataFile> source;
    int rc = vfs->getFileByID(valtoken, fileId, 0, source.put());
    if (rc < 0 || !source) {
        zrlog__print("METAAPI", ZRLOG_ERROR, "No source file: %s\n", fileId);
        if (rc == ZR_EINVAL) return KTFAULT_INVALID_NAME;
        return rc < 0 ? rc : ZR_ENOENT;
    }
    // Without this check a caller could copy a private file to a place where it may read it.
    if (hiddenFromCaller(context, source.get())) return KTFAULT_NO_FILE;
    const char* dstDevice = rq->getArgument("dstdeviceid");
    const char* dstService = rq->getArgument("dstserviceid");
    zrlog__print("METAAPI", ZRLOG_VERBOSE, "Retrieving vfs for: %s:%s\n", dstDevice, dstService);
    IKTVFSManager* manager = server->getVFSManager();
    if (!manager) return KTFAULT_NOT_IMPLEMENTED;
    KTRef<IKTVFS> destinationVFS;
    // The destination is looked up through the manager by device and service id, so it may be a
    // different VFS from the one this server stands for.
    rc = manager->getVFS(destinationVFS.put(), valtoken, dstDevice, dstService);
    if (rc < 0) return rc;
    const char* dstFileId = rq->getArgument("dstfileid");
    if (isEmpty(dstFileId)) dstFileId = "0";
    KTRef<IKTMetadataFile> destination;
    rc = destinationVFS->getFileByID(valtoken, dstFileId, 0, destination.put());
    if (rc < 0 || !destination) {
        zrlog__print("METAAPI", ZRLOG_ERROR, "No dest file: %s\n", dstFileId);
        return rc < 0 ? rc : ZR_ENOENT;
    }
    char progressId[32];
    // The tracker is made under a fresh id before the copy starts, so a poll that arrives at once
    // already meets the right tracker. The manager keeps its own reference, which is why the
    // tracker outlives this call.
    rc = server->newProgressID(progressId);
    if (rc < 0) return rc;
    KTRef<IKTFileCopyTracker> tracker;
    rc = server->getCopyTrackers()->getTracker(tracker.put(), progressId);
    if (rc < 0) return rc;
    KTRef<KTVFS2Copy> copy;
    rc = KTVFS2Copy__create(copy.put(), tracker.get());
    if (rc < 0) return rc;
    KTRef<KTVFSBaseRevAdapter> sourceVFS2, destinationVFS2;
    KTRef<KTVFSBaseFileRevAdapter> sourceFile2, destinationFolder2;
    // The copy works on the newer interfaces, so both VFSs and both files are wrapped in adapters.
    // The chain stops at the first failure and leaves its code in `rc`.
    if ((rc = KTVFSBaseRevAdapter__new(sourceVFS2.put(), manager, vfs)) < 0 ||
        (rc = KTVFSBaseRevAdapter__new(destinationVFS2.put(), manager, destinationVFS.get())) < 0 ||
        (rc = KTVFSBaseFileRevAdapter__new(sourceFile2.put(), vfs, source.get())) < 0 ||
        (rc = KTVFSBaseFileRevAdapter__new(destinationFolder2.put(), destinationVFS.get(),
                                           destination.get())) < 0)
        return rc;
    // With a pool this queues the run and returns; the run holds its own references, so the local
    // ones may go. With a null pool the whole copy runs here, and its own result decides the
    // answer.
    rc = copy->startCopy(server->getPool(), valtoken, sourceVFS2.get(), sourceFile2.get(),
                         destinationVFS2.get(), destinationFolder2.get());
    if (rc == ZR_ENAMETOOLONG) return KTFAULT_NAME_TOO_LONG;
    if (rc < 0) return rc;
    rs->setString("progressid", progressId);
    return 0;
}

// Reports a copy's state from its tracker. An unknown or expired id is not an error: the manager
// makes an empty tracker for it, so the answer is all zeros with "done" 0. Polling also renews the
// tracker's three minutes.
int transferProgress(const KTRPCMethod_s*, IKTRPCContext* context, IKTRPCEnvelope* rq,
                     IKTRPCEnvelope* rs) {
    auto server = serverOf(context);
    if (!server) return ZR_ENOENT;
    KTRef<IKTFileCopyTracker> tracker;
    if (server->getCopyTrackers()->getTracker(tracker.put(), rq->getArgument("progressid")) != 0)
        return 0;
    // Shared by the numbers and the name. It must hold at least KTFILECOPYTRACKER_NAME_MAX + 1
    // bytes, 384, since getCurrentName is given that length.
    char text[400];
    auto putNumber = [&](const char* key, long long value) {
        snprintf(text, sizeof text, "%lld", value);
        rs->setString(key, text);
    };
    int64_t done = 0, total = 0;
    tracker->getProgressStatus(nullptr, &done, &total);
    putNumber("fileindex", tracker->getFileIndex());
    putNumber("filecount", tracker->getFileCount());
    tracker->getCurrentName(text, KTFILECOPYTRACKER_NAME_MAX + 1);
    rs->setString("name", text);
    putNumber("offset", done);
    putNumber("length", total);
    putNumber("copiedsize", tracker->getCopiedSize());
    putNumber("totalsize", tracker->getTotalSize());
    // Read once, so that "done" and "error" in one answer agree even if the copy finishes in
    // between. Until then the error is sent as 0, because the tracker's value is the run's result
    // only once it is done.
    const int isDone = tracker->isDone();
    rs->setString("done", isDone ? "1" : "0");
    putNumber("error", isDone ? tracker->getError() : 0);
    return 0;
}

// Sets a flag and returns without waiting; the copy looks at the flag through its canceller and
// ends by itself. A client that wants to know when it has stopped goes on polling
// transferProgress.
int cancelOperation(const KTRPCMethod_s*, IKTRPCContext* context, IKTRPCEnvelope* rq,
                    IKTRPCEnvelope*) {
    auto server = serverOf(context);
    if (!server) return ZR_ENOENT;
    KTRef<IKTFileCopyTracker> tracker;
    if (server->getCopyTrackers()->getTracker(tracker.put(), rq->getArgument("opid")) != 0)
        return 0;
    KTRef<IKTVFSOpCanceller> canceller;
    if (canceller.query(tracker.get(), KTTYPE_IID_IKTVFSOPCANCELLER) == 0)
        canceller->setCancelled(1);
    return 0;
}

// ---- access -----------------------------------------------------------------------------------

// Local and trusted callers pass; any other needs a valtoken the validator accepts. The verdict
// (owner or not) is kept on the exchange for the private-file rule.
class KTMetaApiACL : public KTObjImpl<IKTRPCACL> {
  public:
    // Unlike the tracker classes, an unknown interface gives ZR_ENOENT here.
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTRPCACL)
            return KTObj__answer(static_cast<IKTRPCACL*>(this), out);
        return ZR_ENOENT;
    }
    // Decides whether a call may proceed and notes who makes it. A negative verdict refuses; any
    // other lets the call through, and KTRPC_ADMIT_OWNER alone marks the caller as owner. The
    // attribute must be set here, as the handlers have no other source for the owner rule.
    int check(const KTRPCMethod_s* method, IKTRPCContext* context, IKTRPCEnvelope* request,
              IKTRPCEnvelope*) override {
        auto server = serverOf(context);
        if (!server) return KTFAULT_NOT_AUTHORIZED;
        const int verdict =
            KTRPC__admit(context->getClient(), context->getRequest(),
                         request->getArgument("valtoken"), server->getSettings(), method->name);
        if (verdict < 0) return KTFAULT_NOT_AUTHORIZED;
        // Both values are string literals, so the pointer stays valid for as long as the exchange
        // may keep it.
        context->setAttribute(kOwnerAttribute, KTTYPE_STRING,
                              (void*)(verdict == KTRPC_ADMIT_OWNER ? "1" : "0"));
        return 0;
    }
    // Judges the connection alone, without a token or a method. With no server object the answer
    // is 0, not a negative fault as in check().
    int admitsPeer(IKTRPCContext* context) override {
        auto server = serverOf(context);
        return server ? KTRPC__admitPeer(context->getClient(), server->getSettings()) : 0;
    }
};

// ---- table ------------------------------------------------------------------------------------

constexpr uint32_t R = KTRPCARG_REQUIRED;
// Marks an argument that may come from a request header. It is combined with R where the argument
// must also be present.
constexpr uint32_t H = KTRPCARG_FROMHEADER;

// A checker that accepts any value. It fills the fourth slot of an argument row, which ARG leaves
// null.
int acceptAny(const KTRPCMethod_s*, const KTRPCArgument_s*, IKTRPCContext*, IKTRPCEnvelope*,
              const char*) {
    return 0;
}

// Builds a row with just a name and flags; a row that needs a checker is written out in full, as
// in kGetStreamURL.
#define ARG(name, flags) \
    { name, nullptr, flags, nullptr }
// The row with a null name ends a table. Each argument table must close with it, since the tables
// carry no length.
#define END \
    { nullptr, nullptr, 0, nullptr }

const KTRPCArgument_s kStatFS[] = {ARG("fileid", 0), END};
const KTRPCArgument_s kCreateFile[] = {
    ARG("valtoken", H), ARG("spaceid", 0), ARG("parentid", 0), ARG("filename", R),
    ARG("type", 0),     ARG("mtime", 0),   ARG("ctime", 0),    END};
const KTRPCArgument_s kCreateLink[] = {ARG("deviceid", R), ARG("serviceid", R), ARG("parentid", 0),
                                       ARG("filename", R), ARG("reference", R), END};
const KTRPCArgument_s kUploadProgress[] = {ARG("fileid", R), END};
const KTRPCArgument_s kMoveFile[] = {ARG("fileid", 0), ARG("parentid", 0), ARG("filename", 0),
                                     ARG("flags", 0), END};
const KTRPCArgument_s kUpdateFile[] = {ARG("spaceid", 0),  ARG("fileid", 0),     ARG("parentid", 0),
                                       ARG("filename", 0), ARG("filepath", 0),   ARG("newname", 0),
                                       ARG("newtype", 0),  ARG("fsize", 0),      ARG("mtime", 0),
                                       ARG("ctime", 0),    ARG("properties", 0), END};
const KTRPCArgument_s kRemoveFile[] = {ARG("spaceid", 0),  ARG("fileid", 0),   ARG("parentid", 0),
                                       ARG("filename", 0), ARG("filepath", 0), END};
const KTRPCArgument_s kGetFile[] = {ARG("spaceid", 0),
                                    ARG("fileid", 0),
                                    ARG("parentid", 0),
                                    ARG("filename", 0),
                                    ARG("allprops", 0),
                                    ARG("includepath", 0),
                                    END};
const KTRPCArgument_s kListFiles[] = {ARG("spaceid", 0),    ARG("parentid", 0),
                                      ARG("pageoffset", 0), ARG("maxcount", 0),
                                      ARG("showhidden", 0), END};
const KTRPCArgument_s kSearchFiles[] = {ARG("parentid", 0),   ARG("pageoffset", 0),
                                        ARG("maxcount", 0),   ARG("showhidden", 0),
                                        ARG("searchcrit", R), END};
const KTRPCArgument_s kGetStreamURL[] = {{"valtoken", nullptr, R | H, acceptAny},
                                         ARG("spaceid", 0),
                                         ARG("fileid", 0),
                                         ARG("parentid", 0),
                                         ARG("filename", 0),
                                         ARG("filepath", 0),
                                         ARG("options", 0),
                                         END};
const KTRPCArgument_s kGetReceiptInfo[] = {
    {"valtoken", nullptr, R | H, acceptAny}, ARG("ticket", 0), END};
const KTRPCArgument_s kSendServiceCommand[] = {ARG("cmd", R), ARG("args", 0), END};
// Source and destination are both named in full by device, service and file, all of them required,
// because the destination may lie in another VFS.
const KTRPCArgument_s kCopyFile[] = {
    ARG("valtoken", R | H), ARG("deviceid", R),     ARG("serviceid", R), ARG("fileid", R),
    ARG("dstdeviceid", R),  ARG("dstserviceid", R), ARG("dstfileid", R), END};
const KTRPCArgument_s kTransferProgress[] = {ARG("valtoken", R | H), ARG("progressid", R), END};
const KTRPCArgument_s kCancelOperation[] = {ARG("valtoken", R | H), ARG("opid", R), END};

#undef ARG
#undef END

}  // namespace

// Maps method names to their argument tables and handlers; KTMetaApiRPC__createServer hands it to
// the server, and the row of nulls ends it. A method without arguments has a null table. The two
// rows with notImplemented keep their argument rules but answer a fault.
const KTRPCMethod_s KTMetaApiRPC__methods[] = {
    {"getVersion", 0, nullptr, getVersion},
    {"statFS", 0, kStatFS, statFS},
    {"createFile", 0, kCreateFile, createFile},
    {"createLink", 0, kCreateLink, createLink},
    {"uploadProgress", 0, kUploadProgress, uploadProgress},
    {"moveFile", 0, kMoveFile, moveFile},
    {"updateFile", 0, kUpdateFile, updateFile},
    {"removeFile", 0, kRemoveFile, removeFile},
    {"getFile", 0, kGetFile, getFile},
    {"listFiles", 0, kListFiles, listFiles},
    {"searchFiles", 0, kSearchFiles, searchFiles},
    {"getStreamURL", 0, kGetStreamURL, notImplemented},
    {"getReceiptInfo", 0, kGetReceiptInfo, notImplemented},
    {"sendServiceCommand", 0, kSendServiceCommand, sendServiceCommand},
    {"copyFile", 0, kCopyFile, copyFile},
    {"transferProgress", 0, kTransferProgress, transferProgress},
    {"cancelOperation", 0, kCancelOperation, cancelOperation},
    {nullptr, 0, nullptr, nullptr},
};

int KTMetaApiFileFilter::filter(unsigned kttype, void* object) {
    // A type this filter can't judge is logged and kept, not dropped.
    if (kttype != KTTYPE_IID_IKTMETADATAFILE) {
        zrlog__print("FILTER", ZRLOG_ERROR, "UNEXPECTED TYPE: 0x%x\n", kttype);
        return 0;
    }
    const char* name = object ? static_cast<IKTMetadataFile*>(object)->getName() : nullptr;
    // Nonzero means leave the item out: files whose name starts with a dot, and also those with a
    // null or empty name, which a client could not show.
    return !name || !*name || name[0] == '.';
}

KTMetaApiRPC::KTMetaApiRPC() {
    // The mutex may still be null after this; KTMetaApiRPC__createServer checks for that and gives
    // up the object.
    zrmutex__new_named(&mutex_, "ktmetaapi.cpp:KTMetaApiRPC");
    zrlog__print("KTMAPI", ZRLOG_VERBOSE4, "@@@@ CONSTRUCTING KTMetaApiRPC %p\n",
                 static_cast<void*>(this));
}

KTMetaApiRPC::~KTMetaApiRPC() {
    zrlog__print("KTMAPI", ZRLOG_VERBOSE4, "@@@@ DESTROYING KTMetaApiRPC %p\n",
                 static_cast<void*>(this));
    // References are dropped explicitly and before the mutex goes, since the members would
    // otherwise be released after this body, when the mutex is already destroyed. The null test
    // covers an object whose mutex could not be made.
    copyTrackers_.reset();
    tracker_.reset();
    vfs_.reset();
    handler_.reset();
    manager_.reset();
    if (mutex_) zrmutex__destroy(mutex_);
}

int KTMetaApiRPC::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
    return ZR_ENOENT;
}

KTMetaApiRPCSettings KTMetaApiRPC::getSettings() {
    // Returns a copy made under the lock, so a caller never sees settings that setSettings has
    // half replaced, and may keep its copy without the lock.
    ZRMutexLock lock(mutex_);
    return settings_;
}

void KTMetaApiRPC::setSettings(const KTMetaApiRPCSettings& settings) {
    ZRMutexLock lock(mutex_);
    settings_ = settings;
}

// Makes an id from 16 fresh UUID bytes as base64 text. That is at most 24 characters, so with the
// terminator it fits the 32 bytes; callers must pass a buffer of that size.
int KTMetaApiRPC::newProgressID(char out[32]) {
    uint8_t bytes[16];
    int rc;
    {
        // The generator is called under the lock, one thread of this object at a time. The
        // encoding works on local bytes and needs no lock.
        ZRMutexLock lock(mutex_);
        rc = zruuid__generate(nullptr, bytes);
    }
    if (rc < 0) return rc;
    rc = zrbase64__encode(bytes, sizeof bytes, out, 32, 0);
    if (rc < 0) return rc;
    // The encoder's result is the length of the text, which makes it the place for the terminator.
    out[rc] = '\0';
    return 0;
}

// Builds the access check, the server and the object with the handlers' state, and joins them at
// the end. *out is written on success alone; on an earlier return the KTRefs release what was
// built so far. The handlers test vfs, tracker, handler and manager for null, so a service may
// leave out what it doesn't offer.
int KTMetaApiRPC__createServer(IKTRPCServer** out, IKTVFS* vfs, IKTVFSProgressTracker* tracker,
                               IKTServiceCommandHandler* handler, const char* serviceId,
                               IKTVFSManager* manager, zrtp_s* pool,
                               const KTMetaApiRPCSettings& settings) {
    KTRef<KTMetaApiACL> acl(new (std::nothrow) KTMetaApiACL());
    if (!acl) return ZR_ENOMEM;
    KTRef<KTRPCServer> server;
    int rc = KTRPCServer__new(server.put(), KTMetaApiRPC__methods, acl.get());
    if (rc != 0) return rc;
    KTRef<KTMetaApiRPC> object(new (std::nothrow) KTMetaApiRPC());
    if (!object || !object->mutex_) return ZR_ENOMEM;
    object->vfs_ = KTRef<IKTVFS>::retain(vfs);
    object->tracker_ = KTRef<IKTVFSProgressTracker>::retain(tracker);
    object->handler_ = KTRef<IKTServiceCommandHandler>::retain(handler);
    object->serviceId_ = serviceId ? serviceId : "";
    object->manager_ = KTRef<IKTVFSManager>::retain(manager);
    // Kept as a plain pointer, unlike the objects around it, so the pool must outlive the server.
    // copyFile passes it to startCopy, where null means that the copy runs in the call.
    object->pool_ = pool;
    object->settings_ = settings;
    rc = KTFileCopyTrackerManager__create(object->copyTrackers_.put());
    if (rc < 0) return rc;
    // Comes after all fields are set, because from here on serverOf can find the object.
    server->setContextObject(object.get());
    *out = server.release();
    return 0;
}

int KTMetaApiRPC__isValidName(const char* name) {
    if (!name || !*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
    // Refuses the catalogue's own names in any mix of case, so that a request can't create or
    // rename something into their place.
    if (strcasecmp(name, kHiddenFolder) == 0 || strcasecmp(name, kDiskFile) == 0) return 0;
    // Separators and control characters are refused. The bytes are read as unsigned so that those
    // from 0x80 up, as in UTF-8 names, are not taken for values below 0x20 and pass.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        if (*p == '/' || *p == '\\' || *p < 0x20 || *p == 0x7f) return 0;
    }
    return 1;
}

// Checks a path one component at a time with the name rule. Both slashes separate, and empty
// components are skipped: "/docs//a.txt" passes with "docs" and "a.txt", while "docs/../a.txt"
// fails at "..". An empty path passes, a null one does not.
int KTMetaApiRPC__isValidPath(const char* path) {
    if (!path) return 0;
    std::string component;
    for (const char* p = path;; ++p) {
        // The terminator is handled like a separator, so the last component is checked as well
        // before the function returns 1.
        if (*p == '/' || *p == '\\' || *p == '\0') {
            if (!component.empty() && !KTMetaApiRPC__isValidName(component.c_str())) return 0;
            component.clear();
            if (!*p) return 1;
        } else {
            component += *p;
        }
    }
}

// Answers 1 just for the exact text "1" that the access check stored. No context, no attribute or
// another type gives 0, so an exchange that did not go through the check is treated as another
// caller's.
int KTMetaApiRPC__isOwner(IKTRPCContext* context) {
    unsigned tag = KTTYPE_STRING;
    void* value = nullptr;
    if (!context || context->getAttribute(kOwnerAttribute, &tag, &value) != 0) return 0;
    return tag == KTTYPE_STRING && value && strcmp(static_cast<const char*>(value), "1") == 0;
}
