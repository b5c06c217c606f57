// ktvfs_rpcsi: the service-info cache (KTVFSRPCSvcInfoCache; log tag "VFSRPC"): per device and
//   service, the record the cloud's "getService" answers ("apiurl", "fileurl", "version", ...),
//   so that the remote VFS sends each call to the endpoint of the service holding the object.
// Threads: any thread may look up or store; one mutex guards the tree and every entry's refresh
//   fields, and "getService" runs outside it. Only one thread refreshes an entry at a time; a
//   lookup that meets a refresh in progress sleeps 500 ms between up to four tries (about 2 s).
// Ownership: the cache and its entries start with one reference. The tree holds one reference
//   per entry; lookup hands out another. An entry holds the cache until it is flushed or dropped.
// Errors: 0; KTVFSRPCSvcInfoCache__new -6 (ZR_EINVAL) without an out, a pool or an API URL.
// Why an entry that was never refreshed counts as due whatever the clock reads: the monotonic
//   clock starts at boot, so "30 minutes since stamp 0" would hide every service for the first
//   half hour of a fresh machine and send its calls to the fall-back URLs.
#pragma once

#include "core/kthttpconnpoolifc.h"
#include "core/ktmap.h"

// One entry: the service record as a map ("apiurl", "fileurl", "version" through getString).
// Without a record get and newIterator answer -15 (ZR_EFAULT) and getString null.
class IKTVFSRPCSvcInfo : public IKTMap {};

class IKTVFSRPCSvcInfoCache : public IKTObj {
  public:
    // The entry of (device, service), compared without regard to ASCII case, refreshed with
    // "getService" when due (never refreshed, or 30 minutes since the last refresh); a new
    // reference. Null for missing ids, or when another thread's refresh did not end within
    // about 2 s. May block for the call or the wait.
    virtual IKTVFSRPCSvcInfo* lookup(const char* deviceId, const char* serviceId) = 0;
    // Puts `record` (referenced) into the entry, creating it, and stamps it now: it is used
    // without a call for 30 minutes. 0; -6 (ZR_EINVAL) for a missing id or record.
    virtual int store(const char* deviceId, const char* serviceId, IKTMap* record) = 0;
    // Releases every entry. 0.
    virtual int flush() = 0;
};

// Refresh period of an entry, ms.
constexpr int64_t KTVFSRPCSVCINFO_REFRESH_MS = 1800000;

// A new cache (one reference) asking "getService" at `apiUrl` with `valtoken` (both copied;
// the token may be null) over `pool` (referenced). getifc answers IKTObj only.
int KTVFSRPCSvcInfoCache__new(IKTVFSRPCSvcInfoCache** out, IKTHTTPConnPool* pool,
                              const char* apiUrl, const char* valtoken);
