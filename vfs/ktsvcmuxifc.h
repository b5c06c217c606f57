// ktsvcmuxifc: the faces by which an exported service's entry in the multiplexer and the VFS it
//   exports know each other: IKTSVCMuxService (one exported service: its messages, command
//   handlers, record, features and operation listeners), IKTSVCMuxee (a VFS told of its entry)
//   and IKTSVCMuxDirectory with its process-wide slot (the running multiplexer as code below the
//   engine may ask it: its services and the device id). The feature faces are
//   vfs/ktsvcfeatureifc.h, the faces a download reaches a VFS's files by vfs/ktvfsdownloadifc.h;
//   the multiplexer itself is client/ktcore/ktsvc_plex.
// Threads: as each implementation says; entries are used from any thread.
// Ownership: texts are borrowed while the entry lives; objects handed out are new references; a
//   VFS told of its entry may keep it with a reference until clearEntry.
// Errors: each operation's comment names its codes.
// Why here: a VFS (the catalogue, below the engine) posts service messages to its entry, and a
//   copy names a copied root after its exported service, so the faces live below both.
#pragma once

#include <cstdint>

#include "core/ktobj.h"
#include "core/ktsvcexpifc.h"
#include "vfs/ktmetaapi.h"
#include "vfs/ktvfs.h"

class IKTSVCFeature;

// The first operation of the multiplexer's and the entries' main faces.
class IKTVFSIOStatus : public IKTObj {
  public:
    // Monotonic milliseconds (zrtime__getTicks) of the last operation let through.
    virtual int64_t getLastOperationTime() = 0;
};

// One exported service (KTTYPE_IID_IKTSVCMUXSERVICE).
class IKTSVCMuxService : public IKTVFSIOStatus {
  public:
    // Queues a message on the service's record and has the node announce it again. -9 (ZR_EBUSY)
    // once torn down, -16 (ZR_EUNSUPP) when the record keeps no messages.
    virtual int postMessage(int32_t code, const char* description, IKTObj* details) = 0;
    // add: -23 (ZR_EEXIST) when there; remove: -3 (ZR_ENOENT) when absent.
    virtual int addCommandHandler(IKTServiceCommandHandler* handler) = 0;
    virtual int removeCommandHandler(IKTServiceCommandHandler* handler) = 0;
    // Of the record (borrowed while the entry lives); null without one.
    virtual const char* getType() = 0;
    virtual const char* getID() = 0;
    virtual const char* getName() = 0;
    // New references; -3 (ZR_ENOENT) when there is none.
    virtual int getDetails(IKTExportedService** out) = 0;
    virtual int getVFS(IKTVFS** out) = 0;
    virtual int getExtraObject(IKTObj** out) = 0;
    // The first feature of that name; -3 (ZR_ENOENT) when absent or refused to the caller (one
    // that speaks for a subdevice; null: the system's own work). The device control RPC's
    // "featureCommand" reaches features through it.
    virtual int getFeature(const char* name, IKTSVCFeature** out, const KTRPCCaller* caller) = 0;
    // add: -12 (ZR_ENOSPC) full; remove: -3 (ZR_ENOENT) absent.
    virtual int addOperationListener(IKTServiceEventListener* listener) = 0;
    virtual int removeOperationListener(IKTServiceEventListener* listener) = 0;
    // The last operation's text (at most 63 characters) into buf; its length.
    virtual int getLastOperationText(char* buf, int size) = 0;
};

// A VFS that wants to know its service entry (KTTYPE_IID_IKTSVCMUXEE).
class IKTSVCMuxee : public IKTObj {
  public:
    // Called once the entry is filled; the VFS may keep the entry with a reference.
    virtual int setEntry(IKTSVCMuxService* entry) = 0;
    // Called at the entry's tear-down; the VFS drops what it kept.
    virtual int clearEntry() = 0;
};

// The services the running multiplexer exports, by id: the multiplexer's own lookup, as the
// VFS layer sees it.
class IKTSVCMuxDirectory : public IKTVFSIOStatus {
  public:
    // The entry of the exported service with that id, with a new reference; -3 (ZR_ENOENT) when
    // none.
    virtual int getService(IKTSVCMuxService** out, const char* serviceId) = 0;
    // The base32 text of the node id (empty without node); borrowed for the multiplexer's life.
    virtual const char* getDeviceIDText() = 0;
};

// The process-wide slot of the running multiplexer (KTSVCMultiplex__setInstance and
// __getInstance keep it). Installs `directory` (referenced; null empties the slot), dropping
// the previous one's reference. 0.
int KTSVCMuxDirectory__setInstance(IKTSVCMuxDirectory* directory);
// The installed one with a new reference; -3 (ZR_ENOENT) when none (or without `out`).
int KTSVCMuxDirectory__getInstance(IKTSVCMuxDirectory** out);
