// ktsvcnode: the face of the service node that the engine's service model calls: the list of
//   exported services the node announces, a prompt re-announcement, the node's URLs and its id.
//   The node object itself (check-in, heartbeat, tunnels) lives with the remote-access servers;
//   until it is built this header holds only the face, so that its users can be built and
//   tested against a stand-in.
// Threads: every operation may be called from any thread.
// Ownership: addExportedService keeps a reference until removeExportedService; getURL and
//   newServicesIterator hand out new references; the node id is borrowed for the node's life.
// Errors: the list's error (-3 (ZR_ENOENT) removing a record that is not listed, -19).
#pragma once

#include <cstdint>

#include "core/ktiter.h"
#include "core/kturl.h"
#include "vfs/ktsvcexp.h"

class IKTSVCNode : public IKTObj {
  public:
    // Appends the record (referenced) and schedules an announcement. 0 or the list's error.
    virtual int addExportedService(IKTExportedService* service) = 0;
    // Removes the record and drops its reference, then schedules an announcement.
    virtual int removeExportedService(IKTExportedService* service) = 0;
    // Schedules one announcement unless one is pending; the argument is not used. 0.
    virtual int notifyChanged(void* unused) = 0;
    // An iterator over the exported services (KTTYPE_IID_IKTEXPORTEDSERVICE), under the lock.
    virtual int newServicesIterator(IKTIter** out) = 0;
    // Kind 0 the check-in URL, 1 the service API URL, 2 the file URL: a new reference; other
    // kinds: null.
    virtual IKTURL* getURL(int kind) = 0;
    // The 16-byte node id.
    virtual const uint8_t* getNodeID() = 0;
};
