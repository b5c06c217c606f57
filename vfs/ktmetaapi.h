// ktmetaapi: the file API of an exported VFS service: an RPC server over one fixed table of 17
//   methods (list, search, create, rename, move, update, delete and copy files, disk statistics,
//   upload and copy progress) answered in every RPC encoding, its context object KTMetaApiRPC,
//   the hidden-file filter, and the access rule every method passes first.
// Threads: methods run on pool threads, several at once on one service; the context object's
//   fields are fixed after construction but for its settings, which it replaces and reads under
//   its lock, as its random source. Copies run
//   on the thread pool given at creation.
// Ownership: KTMetaApiRPC__createServer hands out the server with one reference; the server
//   holds the context object, which holds the VFS, tracker, command handler, VFS manager and the
//   copy tracker manager (the pool is borrowed and must outlive the server).
// Errors: RPC faults 600 (KTFAULT_INVALID_ARGUMENT) missing argument or bad reference, 602
//   (KTFAULT_NOT_IMPLEMENTED) not supported, 606 (KTFAULT_NOT_AUTHORIZED) refused or missing
//   "fileid", 804 (KTFAULT_NO_FILE) no such file, 807 (KTFAULT_STORAGE_OFFLINE) storage offline,
//   808 (KTFAULT_FILE_EXISTS) file exists, 809 (KTFAULT_NAMED_FILE_MISSING) named file does not
//   exist, 812 (KTFAULT_NAME_TOO_LONG) name too long, 817 (KTFAULT_NO_SPACE) insufficient space,
//   822 (KTFAULT_INVALID_NAME) invalid name (or an id of the catalogue's own files); other VFS
//   failures pass through as negative runtime codes.
// Trust: every method passes the admission rule (KTRPC__admit): a caller that is not local nor
//   in the trusted subnet must bring a valtoken that the validator accepts, else 606
//   (KTFAULT_NOT_AUTHORIZED); names from requests must be single path components and never name
//   the catalogue's hidden folder (822 (KTFAULT_INVALID_NAME)); the root "0" is never removed,
//   moved or changed through the API.
#pragma once

#include <string>

#include "core/ktrpcserver.h"
#include "vfs/ktfilecopytracker.h"
#include "vfs/ktvfs.h"

struct zrtp_s;
struct zrmutex_s;

// Interface id KTTYPE_IID_IKTSERVICECOMMANDHANDLER: the exported service's command handler.
class IKTServiceCommandHandler : public IKTObj {
  public:
    // The RPC result of command `command` for service `serviceId`.
    virtual int handleServiceCommand(const char* serviceId, const char* command,
                                     const KTRPCMethod_s* method, IKTRPCContext* context,
                                     IKTRPCEnvelope* request, IKTRPCEnvelope* response) = 0;
};

// The multiplexer's face that finds the VFS of a service on this or another device.
class IKTVFSManager : public IKTObj {
  public:
    // The VFS with a new reference; -6 (ZR_EINVAL) when this device exports no such service.
    virtual int getVFS(IKTVFS** out, const char* valtoken, const char* deviceId,
                       const char* serviceId) = 0;
};

// What a valtoken validator answers (the admission rule's verdicts).
enum {
    KTMETAAPI_TOKEN_OWNER = KTRPC_ADMIT_OWNER,  // the device owner's own token
    KTMETAAPI_TOKEN_USER = KTRPC_ADMIT_USER,    // a valid token of another user
};

// Settings of the file API, filled by the composition root: the shared access settings.
using KTMetaApiRPCSettings = KTRPCAccess;

// A filter of listings: non-zero drops the object (borrowed for the call).
class IKTFilter : public IKTObj {
  public:
    virtual int filter(unsigned kttype, void* object) = 0;
};

// The hidden-file filter (getifc answers -3 (ZR_ENOENT) for every id): drops file objects whose
// name is null, empty or begins with "."; keeps everything else (other types are logged, kept). It
// is also a window's filter (IKTIterFilter), with the same answer.
class KTMetaApiFileFilter : public KTObjImpl<IKTFilter, IKTIterFilter> {
  public:
    int getifc(unsigned, void**) override { return ZR_ENOENT; }
    int filter(unsigned kttype, void* object) override;
    int accept(unsigned kttype, void* value) override { return filter(kttype, value); }
};

// The RPC server's context object (getifc answers IKTObj only, else -3 (ZR_ENOENT)).
class KTMetaApiRPC : public KTObjImpl<IKTObj> {
  public:
    int getifc(unsigned iid, void** out) override;

    IKTVFS* getVFS() { return vfs_.get(); }
    IKTVFSProgressTracker* getTracker() { return tracker_.get(); }
    IKTServiceCommandHandler* getCommandHandler() { return handler_.get(); }
    const char* getServiceID() { return serviceId_.empty() ? nullptr : serviceId_.c_str(); }
    IKTVFSManager* getVFSManager() { return manager_.get(); }
    KTFileCopyTrackerManager* getCopyTrackers() { return copyTrackers_.get(); }
    zrtp_s* getPool() { return pool_; }
    // A copy of the settings in force; setSettings replaces them (any thread: the exchanges that
    // start afterwards use the new ones).
    KTMetaApiRPCSettings getSettings();
    void setSettings(const KTMetaApiRPCSettings& settings);
    // A new progress id: the Base64 text (24 characters) of 16 random bytes. 0 or the error.
    int newProgressID(char out[32]);

  private:
    friend int KTMetaApiRPC__createServer(IKTRPCServer** out, IKTVFS* vfs,
                                          IKTVFSProgressTracker* tracker,
                                          IKTServiceCommandHandler* handler, const char* serviceId,
                                          IKTVFSManager* manager, zrtp_s* pool,
                                          const KTMetaApiRPCSettings& settings);
    KTMetaApiRPC();
    ~KTMetaApiRPC() override;

    KTRef<IKTVFS> vfs_;
    KTRef<IKTVFSProgressTracker> tracker_;
    KTRef<IKTServiceCommandHandler> handler_;
    std::string serviceId_;
    KTRef<IKTVFSManager> manager_;
    KTRef<KTFileCopyTrackerManager> copyTrackers_;
    zrtp_s* pool_ = nullptr;
    zrmutex_s* mutex_ = nullptr;     // taken around the random source and the settings
    KTMetaApiRPCSettings settings_;  // guarded by mutex_
};

// A file API server over the collaborators (each referenced; all but vfs may be null); the
// caller registers it with the HTTP server or the multiplexer. 0, or the server's creation error.
int KTMetaApiRPC__createServer(IKTRPCServer** out, IKTVFS* vfs, IKTVFSProgressTracker* tracker,
                               IKTServiceCommandHandler* handler, const char* serviceId,
                               IKTVFSManager* manager, zrtp_s* pool,
                               const KTMetaApiRPCSettings& settings = {});

// The method table (17 rows and the end row).
extern const KTRPCMethod_s KTMetaApiRPC__methods[];

// 1 when `name` is one path component a request may name: not empty, not "." or "..", free of
// "/", "\" and control characters, and neither the catalogue's hidden folder ".xjdata" nor the
// service's disk file ".xjid" (any case). Else 0. The one name check of the file API, the file
// server, uploads and the diagnostics pages.
int KTMetaApiRPC__isValidName(const char* name);
// 1 when every component of a request's path, between "/" or "\" separators, is empty or a
// name KTMetaApiRPC__isValidName accepts: such a path neither climbs nor reaches the hidden
// folder. Else 0 (also for null). The one path check of the file API and the diagnostics pages.
int KTMetaApiRPC__isValidPath(const char* path);
// 1 when the request's peer is local or trusted, or its valtoken was accepted as the owner's;
// computed once per exchange by the access check.
int KTMetaApiRPC__isOwner(IKTRPCContext* context);
