// The old generation's base classes: lazy file records, the record "file", the stream copy and
// the preview helpers.
#include "vfs/ktvfsgeneric.h"

#include <strings.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/ktstr.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"
#include "runtime/zrwin32.h"
#include "vfs/ktvfsdownloadifc.h"

// Gives virtual file systems a set of default behaviours: records filled on demand by a loader,
// their texts for the RPC record "file", stream copies with retry and stall detection, a path walk
// built on folder listings, and the making of preview and thumbnail images. A record starts with
// little more than an id; its getters call the loader for the basic data and, where needed, once
// more for the variants. Push and pull open a stream through the VFS or its opener, try the
// source's sendTo, and fall back to a buffered loop. The path walk hands out counted references
// that its caller must drop. Image making renders into memory first and stores afterwards, so the
// two steps can fail separately.
#define NOT_IMPLEMENTED "Base class doesn't implement '%s'\n"

// ---- KTVFSResource -----------------------------------------------------------------------------

int KTVFSResource__new(KTVFSResource** out, const char* mimeType, const char* location) {
    *out = nullptr;
    KTVFSResource* resource = new (std::nothrow) KTVFSResource();
    // *out is already null here, so a caller that gets ZR_ENOMEM never sees a stale pointer.
    if (!resource) return ZR_ENOMEM;
    if (resource->mimeType_.set(mimeType) != 0 || resource->location_.set(location) != 0) {
        // The half-filled object goes the way a finished one does, by dropping its reference; that
        // also frees whichever of the two strings was set.
        resource->dnref();
        return ZR_ENOMEM;
    }
    *out = resource;
    return 0;
}

int KTVFSResource::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
    return ZR_ENOENT;
}

// ---- KTVFSMetadata -----------------------------------------------------------------------------

KTVFSMetadata::KTVFSMetadata(IKTVFSMetadataLoader* loader, const char* id)
    : loader_(KTRef<IKTVFSMetadataLoader>::retain(loader)), id_(id) {}

int KTVFSMetadata::getifc(unsigned iid, void** out) {
    // The casts choose the base whose address goes out. With several bases one object has several
    // addresses, and out carries no type, so handing out plain this would make the caller use the
    // wrong method table.
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTMETADATAFILE)
        return KTObj__answer(static_cast<IKTMetadataFile*>(this), out);
    if (iid == KTTYPE_IID_IKTRPCSERIALIZABLE)
        return KTObj__answer(static_cast<IKTRPCSerializable*>(this), out);
    return ZR_ENOENT;
}

// The name doubles as the mark of a loaded record: while it is null, each call asks the loader
// again. A loader must therefore set the name before it calls a getter that loads, or the two call
// each other without end. A record without a loader keeps what it was given.
void KTVFSMetadata::load() {
    if (!name_.get() && loader_) loader_->loadMetadata(this);
}

// Basic data comes first, because the loader of variants may rely on it.
void KTVFSMetadata::loadVariants() {
    load();
    if (variantsLoaded_ || !loader_) return;
    // Set before the call, so that a loader which asks this record for a variant comes back here
    // and returns at once instead of recursing. It also means one attempt per record: a loader
    // that finds nothing is not asked again.
    variantsLoaded_ = true;
    loader_->loadVariants(this);
}

namespace {

// Logs which operation was asked for and gives the one code for all of them, so a method can
// return this call directly.
int notImplemented(const char* what) {
    zrlog__print("VFSMEM", ZRLOG_WARNING, NOT_IMPLEMENTED, what);
    return ZR_ENOTIMPL;
}

bool hasPrefix(const char* text, const char* prefix) {
    return text && strncmp(text, prefix, strlen(prefix)) == 0;
}

}  // namespace

// This and the methods down to setChildCount are placeholders for classes that can write: they
// change nothing, log a warning and answer ZR_ENOTIMPL. Callers in this file that treat a setter
// as optional, such as the push with its MIME type, ignore that answer.
int KTVFSMetadata::deleteMetadata(unsigned) {
    return notImplemented("KTVFSMetadata::deleteMetadata");
}
int KTVFSMetadata::copyMetadata(IKTMetadataFile**, IKTMetadataFile*, const char*, unsigned) {
    return notImplemented("KTVFSMetadata::copyMetadata");
}
int KTVFSMetadata::moveMetadata(IKTMetadataFile*, const char*, unsigned) {
    return notImplemented("KTVFSMetadata::moveMetadata");
}
int KTVFSMetadata::setProperty(const char*, const char*) {
    return notImplemented("KTVFSMetadata::setProperty");
}
int KTVFSMetadata::setProperty(const char*, unsigned, void*) {
    return notImplemented("KTVFSMetadata::setProperty");
}
int KTVFSMetadata::addChild(IKTMetadataFile*, unsigned) {
    return notImplemented("KTVFSMetadata::addChild");
}
int KTVFSMetadata::removeChild(IKTMetadataFile*, unsigned) {
    return notImplemented("KTVFSMetadata::removeChild");
}
int KTVFSMetadata::iteratePropKeys(IKTIter**) {
    return notImplemented("KTVFSMetadata::iteratePropKeys");
}
int KTVFSMetadata::setParentID(const char*) {
    return notImplemented("KTVFSMetadata::setParentID");
}
int KTVFSMetadata::setMimeType(const char*) {
    return notImplemented("KTVFSMetadata::setMimeType");
}
int KTVFSMetadata::setFileType(int) {
    return notImplemented("KTVFSMetadata::setFileType");
}
int KTVFSMetadata::setFileSize(int64_t) {
    return notImplemented("KTVFSMetadata::setFileSize");
}
int KTVFSMetadata::setCreationTime(int64_t) {
    return notImplemented("KTVFSMetadata::setCreationTime");
}
int KTVFSMetadata::setModifiedTime(int64_t) {
    return notImplemented("KTVFSMetadata::setModifiedTime");
}
int KTVFSMetadata::openMetadataFileStream(int, unsigned, IKTStream**, const char*, const char*,
                                          IKTMetadataFileStreamInfo**) {
    return notImplemented("KTVFSMetadata::openMetadataFileStream");
}
int KTVFSMetadata::setOrigin(const char*) {
    return notImplemented("KTVFSMetadata::setOrigin");
}
int KTVFSMetadata::setLatitude(double) {
    return notImplemented("KTVFSMetadata::setLatitude");
}
int KTVFSMetadata::setLongitude(double) {
    return notImplemented("KTVFSMetadata::setLongitude");
}
int KTVFSMetadata::setDescription(const char*) {
    return notImplemented("KTVFSMetadata::setDescription");
}
int KTVFSMetadata::setPrivate(int32_t) {
    return notImplemented("KTVFSMetadata::setPrivate");
}
int KTVFSMetadata::setFavorite(int32_t) {
    return notImplemented("KTVFSMetadata::setFavorite");
}
int KTVFSMetadata::setImportance(int32_t) {
    return notImplemented("KTVFSMetadata::setImportance");
}
int KTVFSMetadata::setChildCount(int32_t) {
    return notImplemented("KTVFSMetadata::setChildCount");
}
// Answers like the placeholders above but without a log line.
int KTVFSMetadata::loadLinkedFile() {
    return ZR_ENOTIMPL;
}

int KTVFSMetadata::iterateChildren(IKTIter** out, unsigned flags, const char* sort,
                                   const char* criteria, int offset, int count) {
    // Listing needs the loader, since the record holds no children itself; the id alone is passed
    // on, so this works without loading the record first.
    if (!loader_) {
        zrlog__print("VFSMEM", ZRLOG_WARNING,
                     "Asked to iterate something we don't support: %s '%s'\n",
                     id_.get() ? id_.get() : "", name_.get() ? name_.get() : "");
        return ZR_ENOENT;
    }
    // The loader takes criteria before sort, the reverse of this method's parameters. Both are
    // plain strings, so a swap would compile and silently sort by the filter.
    return loader_->listChildren(out, id_.get(), flags, criteria, sort, offset, count);
}

// Like the getters below, loads on first use and then returns the field. The text belongs to the
// record: the caller neither frees it nor keeps it beyond the record.
const char* KTVFSMetadata::getName() {
    load();
    return name_.get();
}
const char* KTVFSMetadata::getParentID() {
    load();
    return parentId_.get();
}
int KTVFSMetadata::getFileType() {
    load();
    return type_;
}
int64_t KTVFSMetadata::getFileSize() {
    load();
    return size_;
}
int64_t KTVFSMetadata::getCreationTime() {
    load();
    return ctime_;
}
int64_t KTVFSMetadata::getModifiedTime() {
    load();
    return mtime_;
}
const char* KTVFSMetadata::getOwnerID() {
    load();
    return ownerId_.get();
}
const char* KTVFSMetadata::getOrigin() {
    load();
    return origin_.get();
}
double KTVFSMetadata::getLatitude() {
    load();
    return latitude_;
}
double KTVFSMetadata::getLongitude() {
    load();
    return longitude_;
}
const char* KTVFSMetadata::getDescription() {
    load();
    return description_.get();
}
int32_t KTVFSMetadata::getPrivate() {
    load();
    return private_;
}
int32_t KTVFSMetadata::getFavorite() {
    load();
    return favorite_;
}
int32_t KTVFSMetadata::getImportance() {
    load();
    return importance_;
}
int32_t KTVFSMetadata::getChildCount() {
    load();
    return childCount_;
}
int64_t KTVFSMetadata::getRecordCreationTime() {
    load();
    return dbctime_;
}
int64_t KTVFSMetadata::getRecordChangeTime() {
    load();
    return dbmtime_;
}

// Returns a borrowed pointer, or null for a missing variant or an unknown kind. The primary is
// handed out as it stands, without asking the loader; the other kinds trigger the variant load.
KTVFSResource* KTVFSMetadata::variant(int kind) {
    if (kind != KTVFS_RES_PRIMARY) loadVariants();
    switch (kind) {
        case KTVFS_RES_PRIMARY:
            return primary_.get();
        case KTVFS_RES_TN:
            return thumbnail_.get();
        case KTVFS_RES_PV:
            return preview_.get();
        case KTVFS_RES_ST:
            return stream_.get();
        default:
            return nullptr;
    }
}

// The id's prefix says which form of the file the record stands for, and the type follows that
// form. A thumbnail id takes the thumbnail's type, else the preview's, else the primary's; a
// preview or stream id falls back to the primary. If the chosen resource is missing or names no
// type, the record's own MIME type answers.
const char* KTVFSMetadata::getMimeType() {
    load();
    const char* id = id_.get();
    KTVFSResource* picked = primary_.get();
    if (hasPrefix(id, KTVFS_PREFIX_TN)) {
        loadVariants();
        picked = thumbnail_ ? thumbnail_.get() : preview_ ? preview_.get() : primary_.get();
    } else if (hasPrefix(id, KTVFS_PREFIX_PV)) {
        loadVariants();
        picked = preview_ ? preview_.get() : primary_.get();
    } else if (hasPrefix(id, KTVFS_PREFIX_ST)) {
        loadVariants();
        picked = stream_ ? stream_.get() : primary_.get();
    }
    if (picked && picked->getMimeType()) return picked->getMimeType();
    return mimeType_.get();
}

// Builds the id under which a variant is asked for: the kind's prefix followed by the record's id,
// or the bare id for the primary. A variant that does not exist gives ZR_ENOENT, so a caller never
// gets a name that leads nowhere.
int KTVFSMetadata::getResourceName(int kind, char* buf, unsigned len) {
    if (kind == KTVFS_RES_PRIMARY)
        load();
    else
        loadVariants();
    const char* id = id_.get() ? id_.get() : "";
    // A null buffer becomes size 0, whatever len says, so the formatter measures the text and
    // writes nothing.
    const int size = buf ? int(len) : 0;
    switch (kind) {
        case KTVFS_RES_PRIMARY:
            return KTVFS__formatField(buf, size, "%s", id);
        case KTVFS_RES_TN:
            // A preview is enough for a thumbnail name, because a thumbnail id falls back to the
            // preview, as getMimeType does too.
            if (!thumbnail_ && !preview_) return ZR_ENOENT;
            return KTVFS__formatField(buf, size, KTVFS_PREFIX_TN "%s", id);
        case KTVFS_RES_PV:
            if (!preview_) return ZR_ENOENT;
            return KTVFS__formatField(buf, size, KTVFS_PREFIX_PV "%s", id);
        case KTVFS_RES_ST:
            if (!stream_) return ZR_ENOENT;
            return KTVFS__formatField(buf, size, KTVFS_PREFIX_ST "%s", id);
        default:
            return ZR_ENOENT;
    }
}

// Applies each entry of the map through setProperty and returns 0 even when the map is null,
// cannot be iterated or holds entries that were refused; a caller that must know about one
// property has to set it by itself.
int KTVFSMetadata::setProperties(IKTMap* properties) {
    KTRef<IKTIter> keys;
    if (!properties || properties->newIterator(keys.put()) != 0 || !keys) return 0;
    for (;;) {
        // The tag is reset in every round because it goes in as the type wanted and may come back
        // changed.
        unsigned keyTag = KTTYPE_STRING;
        void* key = nullptr;
        if (keys->getNext(&keyTag, &key) != 0) break;
        const char* name = static_cast<const char*>(key);
        unsigned tag = KTTYPE_ANY;
        void* value = nullptr;
        if (!name || properties->get(name, &tag, &value) != 0) continue;
        // Takes over the reference that get handed out with an object value, so every way out of
        // this round drops it. A plain string is no object and leaves this empty.
        KTRef<IKTObj> held(KTTYPE__isObject(tag) ? static_cast<IKTObj*>(value) : nullptr);
        if (tag == KTTYPE_STRING) {
            setProperty(name, static_cast<const char*>(value));
            continue;
        }
        KTRef<IKTStr> text;
        // An object counts as text when it offers IKTStr. Both held and text live until the end of
        // the round, so the string stays valid during setProperty.
        if (held && text.query(held.get(), KTTYPE_IID_IKTSTR) == 0) {
            setProperty(name, text->getString());
            continue;
        }
        zrlog__print("VFSMEM", ZRLOG_WARNING,
                     "setProperties('%s', '%s') -- INVALID PROPERTY TYPE: 0x%x\n",
                     id_.get() ? id_.get() : "", name, tag);
    }
    return 0;
}

// ---- the record "file"
// ---------------------------------------------------------------------------

const KTRPCField* KTVFSMetadata::getRPCFields(IKTRPCPath* path) {
    // The field table depends on who reads, so the same record can be written with different
    // fields; without a path the choice is made for a null reader.
    return KTVFSFile__chooseFields(path ? path->getReader() : nullptr);
}

int KTVFSMetadata::getRPCObjectField(int, unsigned*, void**) {
    return ZR_ENOENT;
}

// Finds the type the record shows: the known one if it is not empty, else a guess from the name,
// so "a.jpg" is judged by its ending. Anything but a file or link gives null, which fieldText
// turns into an absent field.
const char* KTVFSMetadata::recordMimeType() {
    const int type = getFileType();
    if (type != KTVFS_TYPE_FILE && type != KTVFS_TYPE_LINK) return nullptr;
    const char* mime = getMimeType();
    if (mime && *mime) return mime;
    const char* name = getName();
    return zrmime__typeForPath(name ? name : "");
}

int KTVFSMetadata::getRPCFieldText(int index, char* buffer, int size) {
    // The text may lie in this scratch, so it is copied into the caller's buffer before the
    // scratch goes out of scope.
    KTRPCTextScratch scratch;
    return KTRPCFieldText__copyOut(fieldText(index, &scratch), buffer, size);
}

namespace {

// Wraps a text without copying it; the view is good as long as the record keeps that text. A null
// text gets length 0 and not an error code, which keeps an unset value apart from a field that is
// absent (ZR_ENOENT).
KTRPCFieldText viewOf(const char* text) {
    return {text, text ? int(strlen(text)) : 0};
}

KTRPCFieldText numberText(KTRPCTextScratch* scratch, int64_t value) {
    // The longest 64-bit number, -9223372036854775808, has 20 characters and needs 21 bytes with
    // its NUL, so 24 always suffice.
    char* at = scratch->take(24);
    if (!at) return {nullptr, ZR_ENOMEM};
    return {at, KTStr__formatInt64(at, 24, value)};
}

}  // namespace

// Reads one property as text, whether it is stored as a plain string or as an object offering
// IKTStr. Any other type, like a missing property, counts as absent.
KTRPCFieldText KTVFSMetadata::propertyView(const char* name, KTRPCTextScratch* scratch) {
    unsigned tag = KTTYPE_ANY;
    void* value = nullptr;
    if (getProperty(name, &tag, &value) != 0) return {nullptr, ZR_ENOENT};
    const char* text = nullptr;
    KTRef<IKTObj> held;
    if (tag == KTTYPE_STRING) {
        text = static_cast<const char*>(value);
    } else if (KTTYPE__isObject(tag)) {
        // The reference that came with the value is now held here and dropped on return; str keeps
        // the string object usable until the copy below is made.
        held.reset(static_cast<IKTObj*>(value));
        KTRef<IKTStr> str;
        if (str.query(held.get(), KTTYPE_IID_IKTSTR) == 0) text = str->getString();
    }
    if (!text) return {nullptr, ZR_ENOENT};
    // A property's text may live in a buffer the record reuses for the next one, or in an
    // object dropped here: the view takes a copy.
    return scratch->join(text, nullptr);
}

// Inlined into both callers: a record's texts at once then take one call, not one per field.
[[gnu::always_inline]] inline KTRPCFieldText KTVFSMetadata::baseFieldText(
    int index, KTRPCTextScratch* scratch) {
    // Stands in an empty string for a null id, since join takes a null argument as the end of its
    // list, as the call in propertyView shows.
    auto id = [this] { return getID() ? getID() : ""; };
    // The cases are positions in the field table: baseFieldTexts passes its loop index straight
    // in. Moving or inserting a field in that table means renumbering here. Texts are either views
    // of the record's own strings or lie in the scratch, so both must outlive the result.
    switch (index) {
        case 0:
        case 12:
            return viewOf(getName());
        case 1:
            return viewOf(getID());
        case 2:
            return viewOf(getOwnerID());
        case 3:
            return viewOf(getParentID());
        case 4: {
            const char* mime = recordMimeType();
            return mime ? viewOf(mime) : KTRPCFieldText{nullptr, ZR_ENOENT};
        }
        case 5:
            return numberText(scratch, getFileSize());
        case 6:
            return numberText(scratch, getCreationTime());
        case 7:
            return numberText(scratch, getModifiedTime());
        case 8:
            return numberText(scratch, getFileType());
        case 9:
            loadVariants();
            // Same rule as getResourceName: the preview stands in for a missing thumbnail, so the
            // field is present when either exists.
            if (!thumbnail_ && !preview_) return {nullptr, ZR_ENOENT};
            return scratch->join(KTVFS_PREFIX_TN, id());
        case 10:
            loadVariants();
            if (!preview_) return {nullptr, ZR_ENOENT};
            return scratch->join(KTVFS_PREFIX_PV, id());
        case 11:
            loadVariants();
            if (!stream_) return {nullptr, ZR_ENOENT};
            return scratch->join(KTVFS_PREFIX_ST, id());
        case 13:
            return propertyView("xcstamp", scratch);
        case 14:
            return propertyView("tnstamp", scratch);
        case 15:
            return propertyView("mdstamp", scratch);
        case 16:
            return propertyView("origtime", scratch);
        case 17:
            return propertyView("streamtype", scratch);
        case 18:
        case 19: {
            // A playable address exists in two cases. With a stream variant it is the stream
            // prefix, the id and the suffix; without one, a record whose type starts with "video/"
            // uses its bare id, so id 42 gives "42/a.xxj.als.m3u8" for field 18. Other records
            // have no such field.
            const char* suffix = index == 18 ? "/a.xxj.als.m3u8" : "/a.xxj.als.flv";
            loadVariants();
            if (stream_) return scratch->join(KTVFS_PREFIX_ST, id(), suffix);
            const char* mime = recordMimeType();
            if (!mime || strncmp(mime, "video/", 6) != 0) return {nullptr, ZR_ENOENT};
            return scratch->join(id(), suffix);
        }
        case 20:
            return viewOf(getOrigin());
        case 21:
        case 22: {
            const double value = index == 21 ? getLatitude() : getLongitude();
            // Exactly 360 marks a record without a position; no real latitude or longitude reaches
            // it, and the number is exact in a double, so comparing with == is sound.
            if (value == 360.0) return {nullptr, ZR_ENOENT};
            // The first call measures, the second writes. For 52.5 the text is "52.500000", so n
            // is 9 and 10 bytes are taken to leave room for the NUL. A negative n is passed on as
            // the error; a failed take becomes ZR_ENOMEM.
            const int n = KTVFS__formatField(nullptr, 0, "%lf", value);
            char* at = n >= 0 ? scratch->take(size_t(n) + 1) : nullptr;
            if (!at) return {nullptr, n < 0 ? n : ZR_ENOMEM};
            return {at, KTVFS__formatField(at, n + 1, "%lf", value)};
        }
        case 23:
            return numberText(scratch, getRecordCreationTime());
        case 24:
            return numberText(scratch, getRecordChangeTime());
        case 25:
            return propertyView("title", scratch);
        case 26:
            return viewOf(getDescription());
        case 27:
            return numberText(scratch, getPrivate());
        case 28:
            return numberText(scratch, getFavorite());
        case 29:
            return numberText(scratch, getImportance());
        case KTVFSFILE_FIELD_CHILDCOUNT: {
            const int32_t count = getChildCount();
            // Plain files and a negative count have no such field, while an empty folder is
            // written as 0. The two must stay distinct for a reader that tells "empty" from
            // "unknown".
            if (getFileType() == KTVFS_TYPE_FILE || count < 0) return {nullptr, ZR_ENOENT};
            return numberText(scratch, count);
        }
        default:
            return {nullptr, ZR_ENOENT};
    }
}

KTRPCFieldText KTVFSMetadata::fieldText(int index, KTRPCTextScratch* scratch) {
    return baseFieldText(index, scratch);
}

void KTVFSMetadata::baseFieldTexts(const KTRPCField* fields, int count, KTRPCFieldText* texts,
                                   KTRPCTextScratch* scratch) {
    // Fills the slots of string fields and leaves the others untouched, so the caller must have
    // set those beforehand. Both arrays need at least count entries, in the order of the field
    // table.
    for (int i = 0; i < count; ++i) {
        if (fields[i].kttype == KTTYPE_STRING) texts[i] = baseFieldText(i, scratch);
    }
}

// ---- the stream copy
// -----------------------------------------------------------------------------

namespace {

enum { kCopyBuffer = 0x20000, kMaxBackoffMs = 100 };

// Time without progress: a stream answering "try again" (or a write taking nothing) is retried
// after a growing pause, until nothing has moved for the stall limit.
class StallClock {
  public:
    // The limit runs from the last progress and not from the start of the copy, so a slow copy
    // that keeps moving never hits it.
    explicit StallClock(int msLimit) : msLimit_(msLimit), since_(zrtime__getTicks()) {}
    int64_t limit() const { return msLimit_; }
    void progressed() {
        since_ = zrtime__getTicks();
        pauseMs_ = 0;
    }
    // Pauses before the next retry; false once the limit has passed.
    bool pause() {
        // With a limit of 0 this is true at the first call, so nothing is retried. The check comes
        // before the sleep, and the sleep is not shortened to the time left, so a stall can be
        // reported up to 100 ms late.
        if (zrtime__getTicks() - since_ >= msLimit_) return false;
        // The pauses run 1, 2, 4, 8, 16, 32, 64 and then 100 ms from there on, since 128 is over
        // the cap. Progress sets the next one back to 1.
        pauseMs_ =
            pauseMs_ == 0 ? 1 : (pauseMs_ * 2 > kMaxBackoffMs ? kMaxBackoffMs : pauseMs_ * 2);
        zrtime__sleep(pauseMs_);
        return true;
    }

  private:
    int64_t msLimit_;
    int64_t since_;
    int pauseMs_ = 0;
};

// The two answers that mean "not now" rather than "failed"; a source or destination giving them is
// asked again after a pause.
bool retryable(int rc) {
    return rc == ZR_ETIMEDOUT || rc == ZR_EAGAIN;
}

bool cancelled(IKTVFSProgressTracker* tracker) {
    // Cancelling is optional: without a tracker, or with one that does not offer
    // IKTVFSOpCanceller, the copy runs to its end.
    if (!tracker) return false;
    KTRef<IKTVFSOpCanceller> canceller;
    if (canceller.query(tracker, KTTYPE_IID_IKTVFSOPCANCELLER) != 0) return false;
    return canceller->isCancelled() != 0;
}

// Writes all n bytes; 0, or the error (-11 after a stall).
int writeAll(IKTStream* dst, const uint8_t* data, int n, int64_t* total, const char* fileId,
             IKTVFSProgressTracker* tracker, StallClock* clock) {
    int done = 0;
    while (done < n) {
        // A write may take part of the data. If 100000 of 131072 bytes go, the next round offers
        // the remaining 31072 from where the last one stopped.
        const int w = dst->write(data + done, n - done);
        if (w > 0) {
            done += w;
            *total += w;
            clock->progressed();
            // Reports the running total of the whole copy, not of this block, which is why total
            // is passed in by pointer.
            if (tracker) tracker->setProgressStatus(fileId, *total, -1);
            continue;
        }
        // Taking nothing is treated like "try again": without the pause this loop would spin, and
        // without the limit it might never end.
        if (w == 0 || retryable(w)) {
            if (!clock->pause()) {
                zrlog__print("VFSGEN", ZRLOG_WARNING, "  -- Destination took nothing for %lld ms\n",
                             (long long)clock->limit());
                return ZR_ETIMEDOUT;
            }
            continue;
        }
        zrlog__print("VFSGEN", ZRLOG_WARNING, "  -- Failed writing to destination: %d\n", w);
        return w;
    }
    return 0;
}

// The 128 KiB loop. Reads never ask past `size`, so a longer source cannot write beyond the
// range the caller named. 0 or the error.
int copyLoop(IKTStream* src, IKTStream* dst, int64_t size, const char* fileId,
             IKTVFSProgressTracker* tracker, const KTVFSCopySettings& settings, int64_t* total) {
    // Kept on the heap because 128 KiB is a lot for a thread's stack.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kCopyBuffer]);
    if (!buffer) return ZR_ENOMEM;
    // One clock serves reads and writes alike, so movement on either side starts the limit afresh.
    StallClock clock(settings.msStallLimit);
    for (;;) {
        // A negative size means copy until the source ends. Size 0 returns here before the first
        // read, and so copies nothing.
        if (size >= 0 && *total >= size) return 0;
        const int64_t left = size < 0 ? int64_t(kCopyBuffer) : size - *total;
        // For a size of 300000 the reads ask for 131072, 131072 and 37856 bytes.
        const int want = left > kCopyBuffer ? kCopyBuffer : int(left);
        const int n = src->read(buffer.get(), want);
        if (n == 0) {
            // An end of the source is an error when a size was promised and not reached; with an
            // unknown size it is the normal finish.
            if (size > 0 && *total < size) {
                zrlog__print("VFSGEN", ZRLOG_WARNING,
                             "  -- Source ended after %lld of %lld bytes\n", (long long)*total,
                             (long long)size);
                return ZR_EOF;
            }
            return 0;
        }
        // Tested before the general error case, since these codes are negative too and would
        // otherwise end the copy at the first wait.
        if (retryable(n)) {
            if (!clock.pause()) {
                zrlog__print("VFSGEN", ZRLOG_WARNING, "  -- Source stalled after %lld bytes\n",
                             (long long)*total);
                return ZR_ETIMEDOUT;
            }
        } else if (n < 0) {
            zrlog__print("VFSGEN", ZRLOG_WARNING, "  -- Failed reading from source: %d\n", n);
            return n;
        } else {
            clock.progressed();
            const int rc = writeAll(dst, buffer.get(), n, total, fileId, tracker, &clock);
            if (rc != 0) return rc;
        }
        // Looked at after every round, also one that only paused, so a stalled source does not
        // hold up a cancel. It comes before the size check at the top, so a cancel seen after the
        // last block still yields ZR_ECANCELED although all bytes were written.
        if (cancelled(tracker)) return ZR_ECANCELED;
    }
}

// sendTo's answer as the copy's: a short copy of a known size is an early end.
int sendToResult(int64_t sent, int64_t size, int64_t* total) {
    *total = sent;
    // With a size of 1000 and 600 bytes sent, total becomes 600 and the answer is ZR_EOF. A size
    // of 0 or below names no target, so any count is accepted.
    if (size > 0 && sent < size) {
        zrlog__print("VFSGEN", ZRLOG_WARNING, "  -- Source ended after %lld of %lld bytes\n",
                     (long long)sent, (long long)size);
        return ZR_EOF;
    }
    return 0;
}

// Classes without a sendTo of their own answer these; any other failure may have consumed
// source bytes, so the copy cannot go on from where the source now stands.
bool sendToUnsupported(int64_t rc) {
    return rc == ZR_ENOTIMPL || rc == ZR_EUNSUPP;
}

}  // namespace

int KTVFSGeneric__copyInto(IKTStream* destination, IKTStream* source, const char* fileId,
                           int64_t offset, int64_t size, IKTVFSProgressTracker* tracker,
                           const KTVFSCopySettings& settings) {
    if (!destination || !source) return ZR_EINVAL;
    int64_t total = 0;
    int rc = 0;
    // The offset positions the destination; the source is read from wherever it stands. Offsets -1
    // and 0 need no seek, because the stream was just opened at its start.
    if (offset > 0) {
        zrlog__print("VFSGEN", ZRLOG_VERBOSE, "  -- Attempting to seek to %lld...\n",
                     (long long)offset);
        const int64_t at = destination->seek(offset, KTSTREAM_SEEK_SET);
        if (at < 0) rc = int(at);
    }
    // A tracker forces the loop: sendTo is one call that can neither report progress nor be asked
    // to stop between blocks.
    bool loop = rc == 0 && tracker != nullptr;
    if (rc == 0 && !tracker) {
        const int64_t sent = source->sendTo(destination, size);
        if (sent >= 0) {
            rc = sendToResult(sent, size, &total);
        } else if (sendToUnsupported(sent)) {
            // Going over to the loop is allowed here because sendTo refused before moving any
            // byte, so total is still 0 and the source has not advanced.
            loop = true;
        } else {
            rc = int(sent);
        }
    }
    if (loop) {
        zrlog__print("VFSGEN", ZRLOG_VERBOSE,
                     "  -- SENDTO NOT USED -- PROGRESS TRACKER SPECIFIED...\n");
        rc = copyLoop(source, destination, size, fileId, tracker, settings, &total);
    }
    zrlog__print("VFSGEN", ZRLOG_VERBOSE, "PUSH -- pushStream sent %lld of %lld @ %lld: %d\n",
                 (long long)total, (long long)size, (long long)offset, rc);
    return rc;
}

namespace {

// The counterpart of copyInto for reading: here the offset positions the source and the
// destination is written from where it stands. There is no tracker, so sendTo is tried each time
// and the loop is just the fallback.
int pullOpened(IKTStream* source, IKTStream* destination, int64_t offset, int64_t size,
               const KTVFSCopySettings& settings) {
    if (!destination || !source) return ZR_EINVAL;
    if (offset > 0) {
        zrlog__print("VFSGEN", ZRLOG_VERBOSE4, "  -- Attempting to seek to %lld...\n",
                     (long long)offset);
        const int64_t at = source->seek(offset, KTSTREAM_SEEK_SET);
        if (at < 0) return int(at);
    }
    int64_t total = 0;
    const int64_t sent = source->sendTo(destination, size);
    if (sent >= 0) return sendToResult(sent, size, &total);
    if (!sendToUnsupported(sent)) return int(sent);
    zrlog__print("VFSGEN", ZRLOG_VERBOSE4, "PULL -- SENDTO NOT SUPPORTED...\n");
    return copyLoop(source, destination, size, nullptr, nullptr, settings, &total);
}

}  // namespace

namespace {

// The VFS's own opener, when the context names a caller its events should name; else null.
KTRef<IKTVFSFileOpener> openerFor(IKTVFS* vfs, const KTVFSContext* ctx) {
    KTRef<IKTVFSFileOpener> opener;
    // Without a caller the query is skipped and the result stays null, which sends push and pull
    // through the VFS's ordinary open.
    if (ctx->caller && opener.query(vfs, KTTYPE_IID_IKTVFSFILEOPENER) != 0) opener.reset();
    return opener;
}

}  // namespace

int KTVFSGeneric__push(IKTVFS* vfs, KTVFSContext* ctx, IKTStream* source, int64_t offset,
                       int64_t size, IKTVFSProgressTracker* tracker,
                       const KTVFSCopySettings& settings, bool openByFile) {
    if (!vfs || !ctx || !source) return ZR_EINVAL;
    // Without an object the context describes a file still to be made: ctx->path gives its name,
    // and the offset must be -1, as there is no content to write into yet.
    if (!ctx->object) {
        // A new file: this base has no place beside its folder to write first, so the file is
        // made before the copy and taken away again when the copy fails.
        if (offset != -1 || !ctx->path) return ZR_EINVAL;
        KTRef<IKTMetadataFile> made;
        int rc = vfs->createObject(ctx->valtoken, ctx->folder, ctx->path, KTVFS_TYPE_FILE,
                                   KTVFS_CREATE_RESERVED, nullptr, made.put());
        if (rc != 0) return rc;
        // Works on a copy of the context, so that ctx->object stays null until the push has
        // succeeded. inner borrows the new file; made keeps the reference.
        KTVFSContext inner = *ctx;
        inner.object = made.get();
        rc = KTVFSGeneric__push(vfs, &inner, source, offset, size, tracker, settings, openByFile);
        if (rc != 0) {
            // The result of the removal is dropped, so the caller learns why the copy failed and
            // not how the tidying went. A file that existed before the push is not removed on
            // failure.
            vfs->deleteObject(ctx->valtoken, ctx->folder, made.get(), 0);
            return rc;
        }
        // The reference moves into the context: after success the caller owns ctx->object and has
        // to release it.
        ctx->object = made.release();
        return 0;
    }
    IKTMetadataFile* file = ctx->object;
    // Offset -1 replaces the whole content; any other value, 0 included, writes into what is
    // there.
    const unsigned flags = offset == -1 ? KTVFS_OPEN_WRITE_NEW : KTVFS_OPEN_WRITE_AT;
    KTRef<IKTStream> destination;
    const KTRef<IKTVFSFileOpener> opener = openerFor(vfs, ctx);
    int rc;
    if (openByFile) {
        // The announced size, and an importer's purpose, which the caller's client type names.
        const char* type = ctx->caller ? ctx->caller->clientType : nullptr;
        const bool import = type && strstr(type, "purpose=import");
        char options[48] = "";
        int n = 0;
        // The buffer holds the longest case: "fsize=" with 19 digits and ";purpose=import" make 40
        // characters and a NUL. A size of 1000 from an importer gives "fsize=1000;purpose=import";
        // an unknown or zero size is left out, and the semicolon with it.
        if (size > 0) n = snprintf(options, sizeof(options), "fsize=%lld", (long long)size);
        if (import)
            snprintf(options + n, sizeof(options) - size_t(n), "%spurpose=import", n ? ";" : "");
        const char* given = options[0] ? options : nullptr;
        // Opening by the file passes the MIME type and these options along; the other road,
        // through the VFS, can carry neither. On both, the opener is preferred when there is one,
        // so that the events can name the caller.
        rc = opener ? opener->openVariantFor(file, KTVFS_RES_PRIMARY, flags, ctx->mimetype, given,
                                             ctx->caller, destination.put(), nullptr)
                    : file->openMetadataFileStream(KTVFS_RES_PRIMARY, flags, destination.put(),
                                                   ctx->mimetype, given, nullptr);
    } else {
        rc = opener ? opener->openStreamFor(file, flags, ctx->caller, destination.put())
                    : vfs->openStream(file, flags, destination.put());
    }
    if (rc != 0) return rc;
    // An open that reports success but hands out no stream is turned into an error here, before
    // the stream is used.
    if (!destination) return ZR_EIO;
    // The result is ignored on purpose of flow: a record that cannot store a type, like the base
    // class above, must not stop the copy.
    if (ctx->mimetype) file->setMimeType(ctx->mimetype);
    rc = KTVFSGeneric__copyInto(destination.get(), source, file->getID(), offset, size, tracker,
                                settings);
    // A stream over a network confirms its writes only at close: its failure fails the copy.
    const int closed = destination->close();
    // The copy's own error wins, as it came first and explains more; a failed close counts when
    // the copy itself went well.
    return rc != 0 ? rc : (closed < 0 ? closed : 0);
}

int KTVFSGeneric__pull(IKTVFS* vfs, KTVFSContext* ctx, IKTStream* destination, int64_t offset,
                       int64_t size, const KTVFSCopySettings& settings) {
    // Unlike a push, a pull needs an existing object, as there is nothing to create.
    if (!vfs || !ctx || !ctx->object || !destination) return ZR_EINVAL;
    KTRef<IKTStream> source;
    const KTRef<IKTVFSFileOpener> opener = openerFor(vfs, ctx);
    int rc = opener ? opener->openStreamFor(ctx->object, KTVFS_OPEN_READ, ctx->caller, source.put())
                    : vfs->openStream(ctx->object, KTVFS_OPEN_READ, source.put());
    if (rc != 0) return rc;
    if (!source) return ZR_EIO;
    rc = pullOpened(source.get(), destination, offset, size, settings);
    // Runs after a failed copy too. Its result is not used, since closing a stream that was only
    // read has no data to confirm.
    source->close();
    return rc;
}

// ---- the listing path walk
// -----------------------------------------------------------------------

namespace {

// The child of `folder` named `name` by listing it: an exact match, else the first that differs
// only in ASCII case. -3 when none.
int findChildByListing(IKTMetadataFile* folder, const char* name, IKTMetadataFile** out) {
    KTRef<IKTIter> children;
    // Offset 0 and count -1 ask for the whole listing, with no filter and no sort.
    int rc = folder->iterateChildren(children.put(), 0, nullptr, nullptr, 0, -1);
    if (rc != 0) return rc;
    if (!children) return ZR_ENOENT;
    KTRef<IKTMetadataFile> caseMatch;
    for (;;) {
        unsigned tag = KTTYPE_IID_IKTMETADATAFILE;
        void* item = nullptr;
        if (children->getNext(&tag, &item) != 0) break;
        // Takes over the reference the iterator handed out, so each child that is not chosen is
        // released at the end of its round.
        KTRef<IKTMetadataFile> child(static_cast<IKTMetadataFile*>(item));
        const char* childName = child ? child->getName() : nullptr;
        if (!childName) continue;
        if (strcmp(childName, name) == 0) {
            *out = child.release();
            return 0;
        }
        // The first near match is remembered but the search goes on, as an exact one may follow.
        // Looking for "Readme" among "README", "readme" and "Readme" gives the third; without it,
        // the first.
        if (!caseMatch && strcasecmp(childName, name) == 0) caseMatch = std::move(child);
    }
    if (!caseMatch) return ZR_ENOENT;
    *out = caseMatch.release();
    return 0;
}

}  // namespace

int KTVFS__lookupPathByListing(IKTVFS* vfs, KTVFSContext* ctx, unsigned flags, char* missing,
                               unsigned missinglen) {
    if (!vfs || !ctx) return ZR_EINVAL;
    if (ctx->folder) {
        // A starting folder passed in is borrowed, so it gets a reference of its own here. From
        // then on ctx->folder is the caller's to release, whether the walk succeeds or fails.
        ctx->folder->upref();
    } else {
        // Without a starting folder the walk begins at the object with id "0"; the reference that
        // comes with it already belongs to ctx.
        int rc = vfs->getFileByID(ctx->valtoken, "0", flags, &ctx->folder);
        if (rc != 0) return rc;
        if (!ctx->folder) return ZR_ENOENT;
    }
    ctx->object = nullptr;
    const char* rest = ctx->path ? ctx->path : "";
    for (;;) {
        while (*rest == '/') ++rest;
        while (rest[0] == '.' && rest[1] == '/') rest += 2;
        // Nothing is left to look up, as with "", "/" or "a/", so the folder reached is itself the
        // object. It then sits in both fields and needs a reference for each, because both are
        // released separately.
        if (*rest == '\0' || strcmp(rest, ".") == 0) {
            ctx->folder->upref();
            ctx->object = ctx->folder;
            return 0;
        }
        // Walking upwards is refused: "a/../b" ends here at its second component, when ctx->folder
        // has already moved to "a".
        if (rest[0] == '.' && rest[1] == '.') return ZR_EINVAL;
        const char* slash = strchr(rest, '/');
        // The last name may be a file or a folder. If it is not found, missing stays untouched and
        // ctx->folder holds the parent, which tells a missing entry apart from a missing folder on
        // the way.
        if (!slash) return findChildByListing(ctx->folder, rest, &ctx->object);
        const std::string component(rest, size_t(slash - rest));
        IKTMetadataFile* child = nullptr;
        const int rc = findChildByListing(ctx->folder, component.c_str(), &child);
        if (rc != 0) {
            // Hands back the path from the first component not found: for "a/b/c" with "a" present
            // and "b" absent that is "b/c".
            if (missing && missinglen > 0) KTStr__copyOut(missing, int(missinglen), rest, -1);
            return rc;
        }
        // The old folder is released once its child is in hand, since it was needed for the
        // listing; the child's reference moves into ctx. The slash left at the front of rest is
        // skipped at the top of the loop.
        ctx->folder->dnref();
        ctx->folder = child;
        rest = slash;
    }
}

// ---- KTVFSGeneric
// --------------------------------------------------------------------------------

int KTVFS__getFileByPath(IKTVFS* vfs, const char* valtoken, const char* path, unsigned flags,
                         IKTMetadataFile** folder, IKTMetadataFile** object, char* missing,
                         unsigned missinglen) {
    if (!vfs) return ZR_EINVAL;
    // Zeroing the context matters: a null folder makes the lookup start at the root, and null
    // results tell below what was found.
    KTVFSContext ctx{};
    ctx.valtoken = valtoken;
    ctx.path = path;
    const int rc = vfs->lookupPath(&ctx, flags, missing, missinglen);
    // Both results are taken over at once, so one the caller did not ask for is released on return
    // instead of leaking.
    KTRef<IKTMetadataFile> foundFolder(ctx.folder);
    KTRef<IKTMetadataFile> foundObject(ctx.object);
    // Filled whenever the lookup left something, also with an error code. A caller must release a
    // folder it receives even when the result is not 0.
    if (folder && foundFolder) *folder = foundFolder.release();
    if (object && foundObject) *object = foundObject.release();
    return rc;
}

int KTVFSGeneric::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTVFS)
        return KTObj__answer(static_cast<IKTVFS*>(this), out);
    return ZR_ENOENT;
}

int KTVFSGeneric::getFileByPath(const char* valtoken, const char* path, unsigned flags,
                                IKTMetadataFile** folder, IKTMetadataFile** object, char* missing,
                                unsigned missinglen) {
    return KTVFS__getFileByPath(this, valtoken, path, flags, folder, object, missing, missinglen);
}

int KTVFSGeneric::deleteObject(const char*, IKTMetadataFile*, IKTMetadataFile* object,
                               unsigned flags) {
    // The token and the parent folder play no part here: the record deletes itself, so a record
    // class without deleteMetadata answers ZR_ENOTIMPL.
    if (!object) return ZR_EINVAL;
    return object->deleteMetadata(flags);
}

int KTVFSGeneric::pushStream(KTVFSContext* ctx, IKTStream* source, int64_t offset, int64_t size,
                             int, IKTVFSProgressTracker* tracker) {
    // The last argument chooses the file's own typed open, so the MIME type, size and purpose
    // reach the stream being written.
    return KTVFSGeneric__push(this, ctx, source, offset, size, tracker, copySettings_, true);
}

int KTVFSGeneric::pushStream(const char* valtoken, IKTMetadataFile* file, IKTStream* source,
                             int64_t offset, int64_t size, int reserved,
                             IKTVFSProgressTracker* tracker) {
    // Wraps the file in a context and continues in the overload above, so both forms share one way
    // of copying.
    KTVFSContext ctx = KTVFSContext__forFile(valtoken, file);
    return pushStream(&ctx, source, offset, size, reserved, tracker);
}

int KTVFSGeneric::pullStream(KTVFSContext* ctx, IKTStream* destination, int64_t offset,
                             int64_t size, int) {
    return KTVFSGeneric__pull(this, ctx, destination, offset, size, copySettings_);
}

int KTVFSGeneric::pullStream(const char* valtoken, IKTMetadataFile* file, IKTStream* destination,
                             int64_t offset, int64_t size, int reserved) {
    KTVFSContext ctx = KTVFSContext__forFile(valtoken, file);
    return pullStream(&ctx, destination, offset, size, reserved);
}

IKTIter* KTVFSGeneric::prepareBulkResponse(IKTIter* files) {
    // Passes the same iterator through with a reference added, so the caller releases the result
    // as well as its own files. Null stays null.
    if (files) files->upref();
    return files;
}

// ---- previews and thumbnails
// ---------------------------------------------------------------------

namespace {

// Shared by all renders in the process and atomic, so that the settings can change while one runs.
// The two values are stored one after the other, not as a pair.
std::atomic<int> gPreviewWidth{1400};
std::atomic<int> gPreviewHeight{1400};

// A derived image is a JPEG of a few hundred kilobytes; this bounds what a broken transcoder can
// make us hold.
constexpr int64_t kDerivedMaxBytes = 64 << 20;

// Runs the transcoder and copies its whole result into *made. 0, the run's or read's error, or
// -12 (ZR_ENOSPC) past kDerivedMaxBytes.
int runInto(IKTTranscode* transcoder, int kind, KTVFSDerivedImage* made) {
    int rc = transcoder->run(nullptr, nullptr);
    if (rc != 0) return rc;
    char mimeType[256] = "";
    // Asked after the run, when the transcoder knows what it made. A negative answer alone is an
    // error; other values are accepted.
    rc = transcoder->getProperty("mimetype", mimeType, sizeof(mimeType));
    if (rc < 0) return rc;
    made->kind = kind;
    made->mimeType = mimeType;
    // The renderer reuses one object for both images and has moved the first one out of it, so its
    // content must be reset before appending.
    made->bytes.clear();
    char chunk[65536];
    for (;;) {
        const int n = transcoder->read(chunk, int(sizeof chunk));
        if (n < 0) return n;
        if (n == 0) break;
        // Checked before the append, so no more than 64 MiB (67108864 bytes) are ever held; a
        // result of exactly that size still passes.
        if (int64_t(made->bytes.size()) + n > kDerivedMaxBytes) return ZR_ENOSPC;
        made->bytes.append(chunk, size_t(n));
    }
    return 0;
}
}  // namespace

void KTVFSMetadata__setPreviewSettings(const KTVFSPreviewSettings& settings) {
    // Stored as given; values too small are replaced when a render reads them.
    gPreviewWidth.store(settings.width);
    gPreviewHeight.store(settings.height);
}

int KTVFSMetadata__writeResource(IKTVFS*, IKTMetadataFile* file, int kind, IKTTranscode* transcoder,
                                 IKTTranscodeEventSink* sink) {
    if (!file || !transcoder) return ZR_EINVAL;
    // The transcoder runs before the destination is opened, so a failed run does not touch the
    // resource already stored.
    int rc = transcoder->run(sink, nullptr);
    if (rc != 0) return rc;
    char mimeType[256] = "";
    rc = transcoder->getProperty("mimetype", mimeType, sizeof(mimeType));
    if (rc < 0) return rc;
    KTRef<IKTStream> destination;
    rc = file->openMetadataFileStream(kind, KTVFS_OPEN_WRITE_NEW, destination.put(), mimeType,
                                      nullptr, nullptr);
    if (rc != 0) return rc;
    if (!destination) return ZR_EIO;
    // Size -1 sends everything the transcoder made. The stream is closed before the result is
    // looked at, so a failed send closes it too.
    const int64_t sent = transcoder->sendTo(destination.get(), -1);
    destination->close();
    return sent < 0 ? int(sent) : 0;
}

int KTVFSMetadata__renderPreviewAndThumbnail(std::vector<KTVFSDerivedImage>* out, IKTStream* source,
                                             const char* sourceMimeType, const char* workFolder) {
    if (!out || !source) return ZR_EINVAL;
    out->clear();
    int width = gPreviewWidth.load();
    int height = gPreviewHeight.load();
    // Sizes below 640 by 480 fall back to 1400 and not to the minimum: 639 becomes 1400, while 640
    // is kept. This also covers settings of 0.
    if (width < 640) width = 1400;
    if (height < 480) height = 1400;

    // Option lists: NUL-separated items ending with an empty item.
    char srcText[300];
    int n =
        snprintf(srcText, sizeof(srcText) - 1, "mimetype=%s", sourceMimeType ? sourceMimeType : "");
    // snprintf returns the length it wanted, not the length it wrote. A type that needs 400
    // characters leaves 298 in the buffer with the NUL at index 298, so n is cut to 298; otherwise
    // the string below would read past the array.
    if (n < 0 || n >= int(sizeof(srcText)) - 1) n = int(sizeof(srcText)) - 2;
    const std::string srcOptions(srcText, size_t(n) + 1);  // the item's NUL; data() adds the last
    char preview[96];
    // The %c items given 0 write the NULs between and after the options. The length m counts them,
    // and the string is built from it, as a search for the first NUL would keep just the MIME
    // type.
    const int m = snprintf(preview, sizeof(preview), "mimetype=image/jpeg%cwidth=%d%cheight=%d%c%c",
                           0, width, 0, height, 0, 0);
    const std::string previewOptions(preview, size_t(m));
    KTRef<IKTTranscode> previewMaker;
    int rc = kttranscode__findTranscode(previewMaker.put(), nullptr, srcOptions.data(),
                                        previewOptions.data(), source, workFolder);
    KTVFSDerivedImage made;
    if (rc == 0) rc = runInto(previewMaker.get(), KTVFS_RES_PV, &made);
    if (rc == 0) out->push_back(std::move(made));
    // The preview's run has read the source, so it must be rewound. A source that cannot return to
    // 0 yields the preview alone, and the result stays 0.
    if (rc == 0 && source->seek(0, KTSTREAM_SEEK_SET) == 0) {
        // The thumbnail is the 160 x 160 square the typed open of kind 2 makes too: the image
        // scalers refuse a list without a size. Made from what the preview decoded, when its
        // transcoder can hand that on: one decode of the photo for both.
        static const char kThumbnail[] = "mimetype=image/jpeg\0width=160\0height=160\0crop=1\0";
        KTRef<IKTTranscode> thumbnailMaker;
        rc = kttranscode__findTranscode(thumbnailMaker.put(), previewMaker.get(), srcOptions.data(),
                                        kThumbnail, source, workFolder);
        // The preview's transcoder lives on through this run: the thumbnail's may read its
        // result.
        if (rc == 0) rc = runInto(thumbnailMaker.get(), KTVFS_RES_TN, &made);
        // If the thumbnail fails, the preview stays in *out although an error is returned, so a
        // caller can still store it.
        if (rc == 0) out->push_back(std::move(made));
        if (thumbnailMaker) thumbnailMaker->close();
    }
    // Reached after failures as well; the thumbnail's transcoder is closed first because it may
    // depend on this one.
    if (previewMaker) previewMaker->close();
    return rc;
}

int KTVFSMetadata__storeDerived(IKTMetadataFile* file, const std::vector<KTVFSDerivedImage>& made) {
    if (!file) return ZR_EINVAL;
    // Every image is written before any is closed: a close stamps the owner's row, and a client
    // that sees the stamp asks for either image at once.
    std::vector<KTRef<IKTStream>> written;
    int rc = 0;
    for (const KTVFSDerivedImage& image : made) {
        KTRef<IKTStream> destination;
        rc = file->openMetadataFileStream(image.kind, KTVFS_OPEN_WRITE_NEW, destination.put(),
                                          image.mimeType.c_str(), nullptr, nullptr);
        if (rc == 0 && !destination) rc = ZR_EIO;
        if (rc != 0) break;
        // Added before the first byte is written, so a stream whose write fails is still closed
        // below.
        written.push_back(destination);
        const char* at = image.bytes.data();
        int64_t left = int64_t(image.bytes.size());
        while (left > 0) {
            // Writes go in pieces of at most 1 MiB: 3000000 bytes become 1048576, 1048576 and
            // 902848. A short write just moves the start of the next piece.
            const int w = destination->write(at, int(std::min<int64_t>(left, 1 << 20)));
            // Here a write that takes nothing is an error at once, unlike in the stream copy,
            // which waits and tries again.
            if (w <= 0) {
                rc = w < 0 ? w : ZR_EIO;
                break;
            }
            at += w;
            left -= w;
        }
        if (rc != 0) break;
    }
    // Also runs after an error, closing each stream that was opened, in the order of the images.
    for (KTRef<IKTStream>& destination : written) destination->close();
    return rc;
}

int KTVFSMetadata__makePreviewAndThumbnail(IKTVFS* vfs, IKTMetadataFile* file, IKTStream* source,
                                           const char* sourceMimeType, const char* workFolder) {
    if (!file) return ZR_EINVAL;
    KTRef<IKTStream> opened;
    // A source passed in stays the caller's and is not closed here; one opened here is held in
    // opened and closed at the end.
    if (!source) {
        if (!vfs) return ZR_EINVAL;
        const int rc = vfs->openStream(file, KTVFS_OPEN_READ, opened.put());
        if (rc != 0) return rc;
        if (!opened) return ZR_EIO;
        source = opened.get();
    }
    std::vector<KTVFSDerivedImage> made;
    int rc = KTVFSMetadata__renderPreviewAndThumbnail(&made, source, sourceMimeType, workFolder);
    // Stores whatever was rendered even if rendering failed partway, so a preview is kept when its
    // thumbnail could not be made. With nothing rendered the call does nothing.
    const int stored = KTVFSMetadata__storeDerived(file, made);
    // The rendering error comes first; a storing error is reported when rendering went well.
    if (rc == 0) rc = stored;
    if (opened) opened->close();
    return rc;
}
