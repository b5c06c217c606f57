// ktsvcvfsdetails: the details record of an exported VFS service: the base record's texts and
//   messages, plus a disk status from the VFS's statFS (a packet message) and the service's
//   feature names through the accessor the service multiplexer installs for the process.
// Threads: records are read from the service node's heartbeat thread; the accessor is replaced
//   only while the multiplexer is created or destroyed, and read under a mutex.
// Ownership: KTSVCVFSDetails__create hands out one reference; the record holds its VFS. The
//   process holds one reference on the installed accessor. getStatusRecord hands out a new
//   child message (one reference) of the caller's message.
// Errors: -3 (ZR_ENOENT) no accessor installed, or the accessor's own answer; -19 (ZR_ENOMEM).
#pragma once

#include "core/ktiter.h"
#include "vfs/ktsvcexp.h"
#include "vfs/ktvfs.h"

class KTSVCVFSDetails;

// The multiplexer's face that lists a service's features.
class IKTSVCVFSFeaturesAccessor : public IKTObj {
  public:
    // A list of string objects, one per feature name of the service whose id is the record's;
    // -3 (ZR_ENOENT) when there is no such service.
    virtual int getFeatureNames(KTSVCVFSDetails* details, IKTVFS* vfs, IKTIter** out) = 0;
};

class KTSVCVFSDetails : public KTSVCExpDetails {
  public:
    // A child of `parent` whose field 0 is a message of the statFS fields (volume id, type
    // words, bsize, namelen, blocks, bfree, files, ffree, flags); null without a VFS, when
    // statFS fails or memory runs out (an empty message when only the child could not be made).
    KTPKTMessage* getStatusRecord(KTPKTMessage* parent) override;
    int getFeatureNames(IKTIter** out) override;
    IKTVFS* getVFS() { return vfs_.get(); }

  private:
    friend int KTSVCVFSDetails__create(KTSVCVFSDetails** out, const char* type,
                                       const char* serviceId, const char* name, const char* apiPath,
                                       IKTVFS* vfs);
    KTSVCVFSDetails(const char* type, const char* id, const char* name, const char* apiPath,
                    IKTVFS* vfs)
        : KTSVCExpDetails(type, id, name, apiPath), vfs_(KTRef<IKTVFS>::retain(vfs)) {}
    ~KTSVCVFSDetails() override { vfs_.reset(); }

    KTRef<IKTVFS> vfs_;
};

// Texts copied (each may be null), the VFS referenced. 0, or -19 (ZR_ENOMEM) with *out null.
int KTSVCVFSDetails__create(KTSVCVFSDetails** out, const char* type, const char* serviceId,
                            const char* name, const char* apiPath, IKTVFS* vfs);
// Replaces the process-wide accessor (null clears it). 0.
int KTSVCVFSDetails__setFeaturesAccessor(IKTSVCVFSFeaturesAccessor* accessor);
