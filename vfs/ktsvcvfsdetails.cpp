// The details record of an exported VFS service.
#include "vfs/ktsvcvfsdetails.h"

#include <mutex>
#include <new>

#include "core/ktpktmessage.h"
#include "runtime/zrerror.h"

namespace {

std::mutex gAccessorMutex;
IKTSVCVFSFeaturesAccessor* gAccessor = nullptr;  // guarded by gAccessorMutex; one reference

}  // namespace

int KTSVCVFSDetails__create(KTSVCVFSDetails** out, const char* type, const char* serviceId,
                            const char* name, const char* apiPath, IKTVFS* vfs) {
    auto* details = new (std::nothrow) KTSVCVFSDetails(type, serviceId, name, apiPath, vfs);
    // A constructor has no return value, so a base record left without its state or mutex shows up
    // here; dropping its first reference destroys it and releases the VFS it retained.
    if (details && !details->isValid()) {
        details->dnref();
        details = nullptr;
    }
    *out = details;
    return details ? 0 : ZR_ENOMEM;
}

int KTSVCVFSDetails__setFeaturesAccessor(IKTSVCVFSFeaturesAccessor* accessor) {
    // Referenced before the old one is dropped, so installing the same accessor again cannot bring
    // its count to zero in between.
    if (accessor) accessor->upref();
    IKTSVCVFSFeaturesAccessor* old;
    {
        std::lock_guard<std::mutex> lock(gAccessorMutex);
        old = gAccessor;
        gAccessor = accessor;
    }
    // Dropped after the lock's scope has ended: the last reference runs the accessor's destructor,
    // which must not run under gAccessorMutex.
    if (old) old->dnref();
    return 0;
}

KTPKTMessage* KTSVCVFSDetails::getStatusRecord(KTPKTMessage* parent) {
    if (!vfs_) return nullptr;
    // Zeroed first, so a field that statFS leaves alone is reported as 0 and not as stack
    // contents.
    KTVFSStatFS st{};
    if (vfs_->statFS(&st) != 0) return nullptr;
    KTPKTMessage* message = KTPKTMessage__new(parent);
    if (!message) return nullptr;
    KTRef<KTPKTMessage> child(KTPKTMessage__new(message));
    if (!child) return message;
    child->setString(0, st.volumeId, int(sizeof st.volumeId));
    child->setUInt(1, st.type[0]);
    child->setUInt(2, st.type[1]);
    child->setUInt(3, st.bsize);
    child->setUInt(4, st.namelen);
    child->setUInt(5, st.blocks);
    child->setUInt(6, st.bfree);
    child->setUInt(7, st.files);
    child->setUInt(8, st.ffree);
    child->setUInt(9, st.flags);
    message->setMessage(0, child.get());
    return message;
}

int KTSVCVFSDetails::getFeatureNames(IKTIter** out) {
    KTRef<IKTSVCVFSFeaturesAccessor> accessor;
    {
        std::lock_guard<std::mutex> lock(gAccessorMutex);
        // The reference taken under the lock keeps the accessor alive if another thread replaces
        // it meanwhile; the call below then runs unlocked, so a slow listing blocks no one.
        accessor = KTRef<IKTSVCVFSFeaturesAccessor>::retain(gAccessor);
    }
    if (!accessor) return ZR_ENOENT;
    return accessor->getFeatureNames(this, vfs_.get(), out);
}
