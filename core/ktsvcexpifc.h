// ktsvcexpifc: the faces of an exported service's record (IKTExportedService) and of its queued
//   messages (IKTExportedServiceMessage), as the service node reads them for its heartbeat; the
//   records themselves are vfs/ktsvcexp.
// Threads: as each implementation says; the records of this system may be read from any thread.
// Ownership: texts are borrowed while the record lives; objects handed out are new references.
// Errors: -3 (ZR_ENOENT) for an absent item, as each operation says.
// Why here: the service node (net) announces the records that the file API (vfs, above it)
//   makes, so the faces live below both.
#pragma once

#include <cstdint>

#include "core/ktiter.h"
#include "core/ktobj.h"
#include "core/ktpktmessage.h"

// Interface id KTTYPE_IID_IKTEXPORTEDSERVICEMESSAGE; the message also answers
// IKTRPCSerializable (record "message": "msgcode", "description", "details").
class IKTExportedServiceMessage : public IKTObj {
  public:
    virtual int32_t getCode() = 0;
    // Copies the description into buffer (always terminated) and answers its full length;
    // -3 (ZR_ENOENT) when there is none.
    virtual int getDescription(char* buffer, int size) = 0;
    // The details object under `iid` (-1: the object's own face), new reference; -3 (ZR_ENOENT)
    // when there is none or no out argument.
    virtual int getDetails(unsigned iid, void** out) = 0;
};

// Interface id KTTYPE_IID_IKTEXPORTEDSERVICE.
class IKTExportedService : public IKTObj {
  public:
    virtual uint32_t getServiceClass() = 0;  // 1 for every record of this system
    virtual const char* getType() = 0;
    virtual const char* getID() = 0;
    virtual const char* getName() = 0;
    virtual const char* getVersion() = 0;
    virtual const char* getAPIPath() = 0;
    // A new child message of `parent` describing the service's state (one reference), or null.
    virtual KTPKTMessage* getStatusRecord(KTPKTMessage* parent) = 0;
    virtual int getMessageCount() = 0;
    // A list iterator of the queued messages (IKTExportedServiceMessage), oldest first, taken
    // as a snapshot. 0.
    virtual int getMessages(IKTIter** out) = 0;
    // Removes the message at `index` (0: the oldest); -3 (ZR_ENOENT) past the end.
    virtual int removeMessage(int index) = 0;
    // Replaces the name with a copy (null clears it). 0.
    virtual int setName(const char* name) = 0;
    // The service's feature names as a list of string objects; -3 (ZR_ENOENT) when the record has
    // none.
    virtual int getFeatureNames(IKTIter** out) = 0;
};

struct KTSVCTableEntry;
class IKTSVCMuxService;

// A listener of the engine's service events. The service node tells it what happens on the
// heartbeat (onServiceEvent); the multiplexer asks it about every file request and file API
// method of a service (onServiceOperation). One object, the service manager, serves both, so
// each operation has a neutral default for listeners that only care about the other.
class IKTServiceEventListener : public IKTObj {
  public:
    // From the service node. message and entry are borrowed for the call (either may be null).
    // Runs with the node's mutex held, on the thread that made the event. Codes: 1 a ping was
    // acknowledged, 2 pings go unanswered, 3 a remote node announced itself, 5 a remote entry
    // expired, 6 the provisioning flags changed (field 0 of the message). The answer is ignored.
    virtual int onServiceEvent(KTPKTMessage* message, const KTSVCTableEntry* entry, int code) {
        return 0;
    }
    // From the multiplexer: 0 allows the operation, anything else vetoes it.
    virtual int onServiceOperation(IKTSVCMuxService* entry, const char* operation) { return 0; }
};
