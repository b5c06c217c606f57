/*
 * Wraps an open stream of a catalogue object so that reading, writing and closing it keep the
 * object's record and the catalogue informed. Reads and writes go to the inner stream while this
 * one counts bytes and keeps its own position; a kernel copy made through the descriptor moves
 * only that position, and the file is brought level before its next read or write. Writes refresh
 * and commit the record, or set its modified time back for an import. Close runs its steps once,
 * guarded by one atomic state that also carries the result of a failed write, and ends by stamping
 * an owner or queueing background tasks.
 */
#include "catalogue/ktvfs_fsdbstream.h"

#include <cstring>
#include <typeinfo>

#include "catalogue/ktvfs_fsdb.h"
#include "catalogue/ktvfs_fsdbmeta.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"

namespace {

const char* const kTag = "FSDB";
const char* const kImport = "purpose=import";

// A property that cannot be read gives 0, the same as a stamp that is 0; the values only go into
// log lines.
int64_t stampOf(KTVFSFSDBMetadata* record, const char* key) {
    unsigned type = KTTYPE_INT64;
    int64_t value = 0;
    if (record->getProperty(key, &type, static_cast<void*>(&value)) != 0) return 0;
    return value;
}

}  // namespace

int KTVFSFSDBStream__new(KTVFSFSDBStream** out, KTVFSFSDB* db, KTVFSFSDBMetadata* record,
                         IKTStream* inner, unsigned flags, const char* clientType,
                         const KTRPCCaller* caller) {
    if (!out || !db || !record || !inner) return ZR_EINVAL;
    if (flags & KTSTREAM_O_WRITE) record->forgetCreatedTime();
    auto* stream = new KTVFSFSDBStream();
    stream->record_ = KTRef<KTVFSFSDBMetadata>::retain(record);
    // file_, set next, points at this same object, so it is usable only while this reference is
    // held. It is null when the inner stream is not of the file class.
    stream->inner_ = KTRef<IKTStream>::retain(inner);
    // A read's shared descriptor is by far the most common: known by its exact class without a
    // walk of the class tree.
    stream->file_ = typeid(*inner) == typeid(KTStreamWin32Shared)
                        ? static_cast<KTStreamWin32Shared*>(inner)
                        : dynamic_cast<KTStreamWin32*>(inner);
    stream->db_ = db;
    // db_ itself takes no reference. One is held only when the record names another catalogue;
    // otherwise nothing here keeps db alive beyond what the record does.
    if (record->getCatalogue() != db) stream->ownDb_ = KTRef<KTVFSFSDB>::retain(db);
    stream->flags_ = flags;
    stream->caller_ = caller;
    db->postStreamOpened(record, caller);
    // A fresh open stands at the start: no need to ask the file where it is.
    stream->position_ = 0;
    stream->knownPosition_ = 0;
    // The marker may stand anywhere in the client type: "app;purpose=import" counts, a null type
    // does not.
    stream->imported_ = clientType && strstr(clientType, kImport) != nullptr;
    *out = stream;
    return 0;
}

KTVFSFSDBStream::~KTVFSFSDBStream() {
    close();
}

int KTVFSFSDBStream::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTSTREAM)
        return KTObj__answer(static_cast<IKTStream*>(this), out);
    if (iid == KTTYPE_IID_IKTFILESTREAM)
        return KTObj__answer(static_cast<IKTFileStream*>(this), out);
    // Refused without a file behind the stream, since the byte interface needs a descriptor to
    // hand out.
    if (iid == KTTYPE_IID_IKTVFSFILEBYTES && file_)
        return KTObj__answer(static_cast<IKTVFSFileBytes*>(this), out);
    return ZR_ENOENT;
}

// Never null, so the prefix tests and log lines can use it directly. The text belongs to the
// record.
const char* KTVFSFSDBStream::id() const {
    const char* own = record_->getID();
    return own ? own : "";
}

// Takes a raw read result: 0 and negative error codes leave the position and the count alone.
void KTVFSFSDBStream::countRead(int64_t n) {
    if (n <= 0) return;
    position_ += n;
    knownPosition_ += n;
    bytesRead_ += n;
}

// After a copy the kernel made at an explicit offset, the file's own position is moved to where
// this stream stands before the file is read or written again.
int KTVFSFSDBStream::catchUp() {
    if (!innerBehind_) return 0;
    // A seek that lands anywhere else is an error, and the mark stays set, so the next call tries
    // again.
    if (inner_->seek(position_, KTSTREAM_SEEK_SET) != position_) return ZR_EIO;
    innerBehind_ = false;
    return 0;
}

int KTVFSFSDBStream::read(void* buf, int len) {
    if (knownPosition_ != position_) return 0;
    if (int rc = catchUp(); rc < 0) return rc;
    int n = inner_->read(buf, len);
    countRead(n);
    return n;
}

int64_t KTVFSFSDBStream::sendTo(IKTStream* destination, int64_t size) {
    if (knownPosition_ != position_) return 0;
    if (int rc = catchUp(); rc < 0) return rc;
    // The inner stream is taken to move its own position here, so unlike noteSent this does not
    // mark the file as behind.
    int64_t n = inner_->sendTo(destination, size);
    countRead(n);
    return n;
}

// The copy must start at the position given here, not at the descriptor's own offset, which may
// lag, and must be reported through noteSent. With the file at 100 and 50 bytes sent, position_ is
// 150 and the next read first seeks there.
int KTVFSFSDBStream::getReadDescriptor(int64_t* position) {
    if (knownPosition_ != position_ || !file_ || file_->getDescriptor() < 0) return ZR_EUNSUPP;
    if (position) *position = position_;
    return file_->getDescriptor();
}

// The kernel copied at an explicit offset: the file's own position stays where it was and is
// caught up on the next read.
void KTVFSFSDBStream::noteSent(int64_t bytes) {
    if (bytes <= 0) return;
    innerBehind_ = true;
    countRead(bytes);
}

bool KTVFSFSDBStream::countsAsImport() {
    if (!(flags_ & KTSTREAM_O_WRITE) || !record_->isRegularObject()) return false;
    return imported_;
}

int KTVFSFSDBStream::write(const void* buf, int len) {
    if (int rc = catchUp(); rc < 0) return rc;
    int n = inner_->write(buf, len);
    if (n <= 0) {
        // Noted for the close, unless a close (shutdown's, on another thread) came first.
        int open = state_.load();
        // A failed exchange reloads the state, so the loop ends either with n stored or on seeing
        // 1. The closed mark is never overwritten, which would let a second close run.
        while (open <= 0 && !state_.compare_exchange_weak(open, n)) {
        }
        return n;
    }
    if (countsAsImport()) {
        int64_t mtime = record_->getModifiedTime();
        zrlog__print(kTag, ZRLOG_VERBOSE4, "Imported Stream -- Revert modified time(%lld)\n",
                     static_cast<long long>(mtime));
        record_->setModifiedTime(mtime);
    } else {
        record_->refreshStat(nullptr);
        record_->commitChanges();
    }
    position_ += n;
    knownPosition_ += n;
    bytesWritten_ += n;
    return n;
}

int64_t KTVFSFSDBStream::seek(int64_t offset, int whence) {
    // The file's own offset is stale here, so a relative move is made absolute: at position 150
    // with the file at 100, a move of 10 goes to 160, not 110.
    if (innerBehind_ && whence == KTSTREAM_SEEK_CUR) {
        offset += position_;
        whence = KTSTREAM_SEEK_SET;
    }
    int64_t at = inner_->seek(offset, whence);
    // A failed seek changes neither the position nor the behind mark.
    if (at >= 0) {
        position_ = knownPosition_ = at;
        innerBehind_ = false;
    }
    return at;
}

int KTVFSFSDBStream::sync() {
    int rc = inner_->sync();
    record_->refreshStat(nullptr);
    return rc;
}

int KTVFSFSDBStream::getFileName(char* buf, int len) {
    const char* path = record_->getPath();
    if (!path) return ZR_ENOENT;
    // Counts the "/" but not the ending null: base "/a" and path "b/c" give 6, so the whole text
    // needs 7 bytes. A null buf asks for the length only; a short one gets cut text and the same
    // result.
    size_t needed = strlen(db_->getBasePath()) + strlen(path) + 1;
    if (!buf) return int(needed);
    if (len <= 0) return ZR_EINVAL;
    snprintf(buf, size_t(len), "%s/%s", db_->getBasePath(), path);
    return int(needed);
}

// The owner's id is this object's id with the prefix cut off, so call it only once the prefix has
// matched. An owner that cannot be found is skipped silently. line must take a string and then a
// long long.
void KTVFSFSDBStream::stampOwner(const char* prefix, const char* key, const char* line,
                                 bool refile) {
    const char* ownerId = id() + strlen(prefix);
    KTRef<IKTMetadataFile> found;
    if (db_->getFileByID(nullptr, ownerId, 0, found.put()) != 0 || !found) return;
    KTRef<KTVFSFSDBMetadata> owner;
    if (owner.query(found.get(), KTVFSFSDB_CID_METADATA) != 0) return;
    int64_t now = zrtime__getTimeMs();
    zrlog__print(kTag, ZRLOG_WARNING, line, ownerId, static_cast<long long>(now));
    owner->setProperty(key, KTTYPE_INT64, static_cast<const void*>(&now));
    if (refile) {
        KTRef<IKTVFSDBMeta> meta;
        if (meta.query(found.get(), KTTYPE_IID_IKTVFSDBMETA) == 0) meta->reindexVirtualFolders();
    }
    owner->commitChanges();
}

void KTVFSFSDBStream::queueMediaWork() {
    KTVFSFSDBMetadata* record = record_.get();
    const char* own = id();
    zrlog__print(kTag, ZRLOG_VERBOSE4, "Trying to add BG task for '%s'...\n", record->getName());
    // Not tested for null here: close checks the hooks before calling.
    IKTVFSFSDBHooks* hooks = db_->getHooks();
    int tasks = hooks->getAutoTaskFlags(db_, record);
    if (!tasks) return;
    zrlog__print(kTag, ZRLOG_WARNING, "onClose('%s') -- Background tasks specified: 0x%x\n", own,
                 tasks);
    zrlog__print(kTag, ZRLOG_WARNING, "onClose('%s')      MTIME: %lld\n", own,
                 static_cast<long long>(record->getModifiedTime()));
    zrlog__print(kTag, ZRLOG_WARNING, "onClose('%s')      MDSTAMP: %lld\n", own,
                 static_cast<long long>(stampOf(record, "mdstamp")));
    zrlog__print(kTag, ZRLOG_WARNING, "onClose('%s')      TNSTAMP: %lld\n", own,
                 static_cast<long long>(stampOf(record, "tnstamp")));
    zrlog__print(kTag, ZRLOG_WARNING, "onClose('%s')      XCSTAMP: %lld\n", own,
                 static_cast<long long>(stampOf(record, "xcstamp")));
    hooks->addFileTasks(db_, record, unsigned(tasks) | 0x10001000u);
}

int KTVFSFSDBStream::close() {
    // Marked first, in one step: whatever the steps below call, and whichever thread closes too
    // (the owner, or the catalogue's shutdown), this stream closes once.
    int state = state_.load();
    do {
        // A later close answers 0, whatever the first one returned.
        if (state > 0) return 0;
    } while (!state_.compare_exchange_weak(state, 1));
    // A failure here does not stop the steps below; it is only returned at the end.
    int result = inner_->close();
    // A stream that only read changed nothing: its row stays as the lookup left it.
    if (countsAsImport()) {
        int64_t mtime = record_->getModifiedTime();
        zrlog__print(kTag, ZRLOG_VERBOSE4, "Imported Stream -- Revert modified time(%lld)\n",
                     static_cast<long long>(mtime));
        record_->setModifiedTime(mtime);
    } else if (flags_ & KTSTREAM_O_WRITE) {
        record_->refreshStat(nullptr);
        record_->commitChanges();
    }
    db_->removeOpenStream(this);
    db_->postStreamClosed(record_.get(), bytesRead_, bytesWritten_, caller_);
    // state still holds the value the exchange replaced: 0, or the negative result of a failed
    // write. After a write that gave -5, no owner is stamped, no task is queued and no written
    // event is posted.
    if (db_->getHooks() && !db_->isReadOnly() && (flags_ & KTSTREAM_O_WRITE) && state == 0) {
        const char* own = id();
        if (strncmp(own, KTVFSFSDB_PREFIX_TN, 6) == 0) {
            stampOwner(KTVFSFSDB_PREFIX_TN, "tnstamp", "Setting TNSTAMP('%s', %lld)\n", true);
        } else if (strncmp(own, KTVFSFSDB_PREFIX_PV, 6) == 0) {
            stampOwner(KTVFSFSDB_PREFIX_PV, "tnstamp", "Setting TNSTAMP('%s', %lld)\n", false);
        } else if (strncmp(own, KTVFSFSDB_PREFIX_ST, 6) == 0) {
            stampOwner(KTVFSFSDB_PREFIX_ST, "xcstamp", "Setting XCSTAMP('%s', %lld)\n", false);
        } else {
            queueMediaWork();
        }
        db_->postVFSEvent(KTVFSEVENT_WRITTEN, record_->getParentID(), own, 0, 0, caller_);
    }
    return result;
}
