#include "catalogue/ktvfs_fsdb_tasks.h"

#include <cstdio>

#include "catalogue/ktvfs_fsdb.h"
#include "catalogue/ktvfs_fsdbmeta.h"
#include "runtime/zrlog.h"

KTVFSFSDBBGMove::KTVFSFSDBBGMove(KTVFSFSDB* db, const char* oldId, const char* newId)
    : db_(KTRef<KTVFSFSDB>::retain(db)), oldId_(oldId ? oldId : ""), newId_(newId ? newId : "") {}

KTVFSFSDBBGMove::~KTVFSFSDBBGMove() = default;

int KTVFSFSDBBGMove::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
    return ZR_ENOENT;
}

int KTVFSFSDBBGMove::doTask() {
    if (cancelled_) return ZR_ECANCELED;
    KTRef<IKTMetadataFile> moved;
    if (db_->getFileByID(nullptr, newId_.c_str(), 0, moved.put()) != 0 || !moved) return ZR_ENOENT;
    KTRef<KTVFSFSDBMetadata> record;
    if (record.query(moved.get(), KTVFSFSDB_CID_METADATA) != 0 || !record->getPath())
        return ZR_ENOENT;
    std::string path = record->getPath();
    return db_->moveObjectRecursive(oldId_.c_str(), newId_.c_str(), nullptr, &path, 0);
}

int KTVFSFSDBBGMove::cancel(int) {
    cancelled_ = true;
    return 0;
}

int KTVFSFSDBBGMove::describe(char* buf, int size) {
    return snprintf(buf, size > 0 ? size_t(size) : 0, "BG MOVE: '%s' -> '%s'", oldId_.c_str(),
                    newId_.c_str());
}

KTVFSFSDBBGDelete::KTVFSFSDBBGDelete(KTVFSFSDB* db, const char* id)
    : db_(KTRef<KTVFSFSDB>::retain(db)), id_(id ? id : "") {}

int KTVFSFSDBBGDelete::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
    return ZR_ENOENT;
}

int KTVFSFSDBBGDelete::doTask() {
    return db_->deleteObjectBGQRecursed(id_.c_str());
}

int KTVFSFSDBBGDelete::describe(char* buf, int size) {
    return snprintf(buf, size > 0 ? size_t(size) : 0, "BG DELETE: '%s'", id_.c_str());
}
