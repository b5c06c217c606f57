// ktrevhttpcl: the reverse HTTP client (log tag "REVHTTP"): up to 8 connections that the node
//   opens to a relay of the cloud service, each long-polling it with a GET; the relay answers
//   "release" or hands one raw HTTP request in the answer's body, which the node's own HTTP
//   server serves on a pool thread; the complete raw response goes back as the chunked body of
//   a POST to "<relay path>/<request id>", whose answer is the next long-poll answer.
// Threads: connections, their callbacks and the monitor run on the event manager's thread; a
//   tunnelled request is served on a pool thread while the connection's socket is lent to it.
//   shutdown blocks until every connection is dead, so it must not run on the event thread.
// Ownership: KTRevHTTPCL__new gives the creator one reference. The client keeps a reference on
//   the HTTP server; the event manager and pool are borrowed and must outlive the client.
//   Call shutdown (once) before dropping the last reference.
// Errors: -6 (ZR_EINVAL) a relay URL that does not parse, is not http, or whose path passes 176
//   characters; the event manager's code when the monitor cannot be created; -3 (ZR_ENOENT) an
//   interface the client lacks.
// Why the relay's answers are checked strictly (status, release marker, request id of
//   [A-Za-z0-9_-]{1,32}): the request id goes into the POST's request line, and an answer that
//   fits none of the forms kills only its connection, which the monitor brings back.
#pragma once

#include <cstdint>

#include "core/ktobj.h"

class IKTHTTPServer;
struct zrem_s;
struct zrtp_s;

enum {
    KTREVHTTPCL_MAX_CONNECTIONS = 8,
    KTREVHTTPCL_MAX_PATH = 176,      // the relay URL's path
    KTREVHTTPCL_MAX_REQID = 32,      // "X-XJREVHTTP-REQ"
    KTREVHTTPCL_REQPATH_SIZE = 210,  // "%s/%s" of both
    KTREVHTTPCL_RING = 20,           // latencies and transfer times kept per connection
    KTREVHTTPCL_MONDELAY_DEFAULT = 200,
    KTREVHTTPCL_RETRY_MS = 15000,  // no connection alive: the first four attempts
    KTREVHTTPCL_RETRY_SLOW_MS = 900000,
};

// Connection states.
enum {
    KTREVHTTPCLCONN_STATE_DEAD = 0,
    KTREVHTTPCLCONN_STATE_CONNECTING = 1,
    KTREVHTTPCLCONN_STATE_REQ = 2,   // a GET or POST is sent and its answer awaited
    KTREVHTTPCLCONN_STATE_RESP = 3,  // an answer is being processed
};
// Monitor states of a connection.
enum {
    KTREVHTTPCLCONN_MSTATE_DEAD = 0,
    KTREVHTTPCLCONN_MSTATE_ACTIVE = 1,
    KTREVHTTPCLCONN_MSTATE_IDLE = 2,
};

// How one relay answer reads (KTRevHTTPCL__classifyAnswer).
enum {
    KTREVHTTPCL_ANSWER_RELEASE = 0,        // 200, "release", empty body: close and come back
    KTREVHTTPCL_ANSWER_REQUEST = 1,        // 200, a request id, a body: serve it
    KTREVHTTPCL_ANSWER_BAD_STATUS = -1,    // any status but 200
    KTREVHTTPCL_ANSWER_EMPTY = -2,         // 200, empty body, not a release
    KTREVHTTPCL_ANSWER_NO_REQID = -3,      // 200, body, no (valid) request id
    KTREVHTTPCL_ANSWER_RELEASE_BODY = -4,  // 200, body, request id, and release
    KTREVHTTPCL_ANSWER_BAD_COMMAND = -5,   // "X-XJREVHTTP" with another value than "release"
};

class IKTRevHTTPCL : public IKTObj {
  public:
    // Stops every connection and returns when all are dead. Blocks; never on the event thread.
    virtual int shutdown() = 0;
};

// A copy of the statistics (for the diagnostics page and tests).
struct KTRevHTTPCLStats {
    struct Connection {
        int state;
        int connects;
        int noopConnects;  // released without carrying a transfer
        int aborts;        // killed after an invalid answer
        int transfersCurrent;
        int transfersTotal;
        int64_t transferMsTotal;
        int64_t latencyMs[KTREVHTTPCL_RING];
        int64_t transferMs[KTREVHTTPCL_RING];
    };
    Connection connections[KTREVHTTPCL_MAX_CONNECTIONS];
    int monitorRuns;
    int spuriousRuns;
    int failedAttempts;
    int monitorIntervalMs;  // -1 while there is no monitor event
};

// A client for the relay at `url` ("http://host[:port]/path"), holding a reference on `server`;
// its monitor starts at the event loop's next pass. *out is null after a failure.
int KTRevHTTPCL__new(IKTRevHTTPCL** out, const char* url, zrem_s* em, zrtp_s* pool,
                     IKTHTTPServer* server);
// Copies the statistics. -6 (ZR_EINVAL) for an object not made by KTRevHTTPCL__new.
int KTRevHTTPCL__getStats(IKTRevHTTPCL* client, KTRevHTTPCLStats* out);
// Monitor delay (> 0) and active-idle threshold (>= 0), in ms. -6 (ZR_EINVAL) for values out of
// range.
int KTRevHTTPCL__setTiming(IKTRevHTTPCL* client, int monitorDelayMs, int64_t idleThresholdMs);
// Test hook: the retry periods while no connection is alive (15000 and 900000 ms) for clients
// created afterwards; 0 puts the default back.
int KTRevHTTPCL__TEST_setRetryPeriods(int firstMs, int slowMs);

// Reads a relay answer: the status, the values of "X-XJREVHTTP" and "X-XJREVHTTP-REQ" (null when
// absent) and whether a body came. A request id is copied to reqId (33 bytes) only for
// KTREVHTTPCL_ANSWER_REQUEST. Pure; the connection and the fuzz target share it.
int KTRevHTTPCL__classifyAnswer(int status, const char* command, const char* requestId, int hasBody,
                                char* reqId);
