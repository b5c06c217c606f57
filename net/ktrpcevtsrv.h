// ktrpcevtsrv: the long-poll event server ("/svc/evt"): web pages and local clients create an
//   event sink with optional filters and call getEvent in a loop; a queued event is answered at
//   once, else the request is held and its connection closed as soon as an event arrives, which
//   tells the client to ask again. Engine code posts through the process-wide slot.
// Threads: posting may come from any thread (server lock, then each sink's lock; never the other
//   way round). RPC methods run on the request's pool thread; wake jobs on the pool; Validate
//   on the event manager's thread every 300000 ms.
// Ownership: KTRPCEventServer__new gives one reference. The server holds its RPC server and its
//   sinks; a sink holds its queued events and a held client's socket. shutdown must run before
//   the last dnref: it removes the timer and drops the sinks. The slot holds one reference.
// Errors: RPC faults: 806 an unknown sink, no event with "peek", a request that cannot be held,
//   or the sink limit reached; 606 a caller that is neither local, nor on the trusted subnet,
//   nor carrying a valtoken the validator accepts. -3 posting with an empty slot.
// Why access control and a bound: each sink costs memory for 15 minutes and reads every engine
//   event; without both, any peer of the LAN or the tunnel could read them all or exhaust memory.
#pragma once

#include <cstdint>

#include "core/kthttpifc.h"
#include "core/ktrpcserver.h"
#include "core/ktstr.h"

struct zrem_s;
struct zrtp_s;

enum {
    KTRPCEVT_QUEUE_MAX = 32,            // events kept per sink; later ones are dropped
    KTRPCEVT_VALIDATE_MS = 300000,      // the sink check timer
    KTRPCEVT_SINK_TIMEOUT_MS = 900000,  // default of "rpcevt_client_timeout"
    KTRPCEVT_MAX_SINKS = 256,
};

struct KTRPCEventServerSettings {
    int64_t rpcevt_client_timeout = KTRPCEVT_SINK_TIMEOUT_MS;  // ms a sink may stay unused
    int maxSinks = KTRPCEVT_MAX_SINKS;                         // createEventSink beyond: 806
};

class IKTRPCEventServer : public IKTHTTPServerHandler {
  public:
    // Drops every sink (closing held connections) and the RPC server; removes the timer. 0.
    virtual int shutdown() = 0;
    // Offers the event to every sink whose filters match; values may be null. 0.
    virtual int postEvent(IKTStr* deviceId, IKTStr* serviceId, IKTStr* domain, IKTObj* value) = 0;
    virtual int postEventText(const char* deviceId, const char* serviceId, const char* domain,
                              IKTObj* value) = 0;
    virtual int postEventTextValue(const char* deviceId, const char* serviceId, const char* domain,
                                   const char* value) = 0;
};

// The access rule of the event server as an RPC ACL: KTRPC__admit with `access` (copied); an
// owner and another user with a valid valtoken pass. New reference in *out. 0, or -6
// (ZR_EINVAL) for a null out.
int KTRPCEventServer__newACL(IKTRPCACL** out, const KTRPCAccess& access);

// A new server on the event manager (its timer "RPCEVTSRV-VALIDATE") and pool (wake jobs), with
// the access-control object (referenced; null: every caller is let in) and settings (null:
// defaults). 0, -6 without manager, pool or out.
int KTRPCEventServer__new(IKTRPCEventServer** out, zrem_s* em, zrtp_s* pool, IKTRPCACL* acl,
                          const KTRPCEventServerSettings* settings);
// Runs the sink check now (what the timer runs); for tests and shutdown paths. 0.
int KTRPCEventServer__validate(IKTRPCEventServer* server);

// The process-wide slot: holds `server` (referenced; null empties it). 0.
int KTRPCEventServer__setInstance(IKTRPCEventServer* server);
// Post through the slot; -3 when it is empty.
int KTRPCEventServer__post(IKTStr* deviceId, IKTStr* serviceId, IKTStr* domain, IKTObj* value);
int KTRPCEventServer__postStrings(const char* deviceId, const char* serviceId, const char* domain,
                                  IKTObj* value);
int KTRPCEventServer__postStringValue(const char* deviceId, const char* serviceId,
                                      const char* domain, const char* value);
