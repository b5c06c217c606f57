// The reverse HTTP client: connections that long-poll the relay and serve what it hands them.
#include "net/ktrevhttpcl.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/ktdiagifc.h"
#include "core/ktrpcserver.h"
#include "core/ktstream.h"
#include "net/ktdiag.h"
#include "net/kthttpserver.h"
#include "runtime/zrerror.h"
#include "runtime/zrevent.h"
#include "runtime/zrhttp.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"
#include "runtime/zrthreadpool.h"

namespace {

const char kTag[] = "REVHTTP";
// Both retry periods are copied into each Client when it is constructed (retryMs_, retrySlowMs_),
// so a change here reaches only clients created afterwards.
std::atomic<int> gRetryMs{KTREVHTTPCL_RETRY_MS};
std::atomic<int> gRetrySlowMs{KTREVHTTPCL_RETRY_SLOW_MS};
// Log texts kept whole, so that they can be searched for in logs.
// clang-format off
const char kInvalidText[] = "WARNING: Invalid response from server: %s. Ignoring response and killing connection... (Server URL: '%s://%s:%d%s').\n";
const char kNonOKText[] = "WARNING: Invalid response from server: non-OK status: %d (%s). Ignoring response and killing connection... (Server URL: '%s://%s:%d%s').\n";
const char kNotReleaseText[] = "WARNING: Invalid response from server: OK status, zero-length body, but not designated as a release command. Ignoring response and killing connection... (Server URL: '%s://%s:%d%s').\n";
const char kNoReqIdText[] = "WARNING: Invalid response from server: OK status, non-release command, non-zero-length body, but no request ID. Ignoring response and killing connection... (Server URL: '%s://%s:%d%s').\n";
const char kReleaseWithBodyText[] = "WARNING: Invalid response from server: OK status, request ID, and non-zero-length body but a release command was also specified. Ignoring response and killing connection... (Server URL: '%s://%s:%d%s').\n";
const char kFailedTunnelText[] = "WARNING: Failed to receive and/or respond to tunneled request '%s': %d. (Most likely there was a network error or a shutdown is in progress).\n";
const char kReadAfterPostText[] = "KTRevHTTPCLConnection::read:%d: called after NEWREQ. Should this ever happen?\n";
const char kSlowRetryText[] = "MONITOR: No connection: %d failed attempts at retry period of %ds. Increasing retry period to %ds.\n";
const char kPathTooLongText[] = "Failed to create new KTRevHTTPCL: server url must be %d characters or less.\n";
const char kBadDelayText[] = "<font color=\"red\">Failed to update \"Monitor Delay\": provided value is invalid (must be an integer greater than zero).</font><br>";
const char kBadThreshText[] = "<font color=\"red\">Failed to update \"Active-idle threshold\": provided value is invalid (must be an integer greater than or equal to zero).</font><br>";
const char kScheduleFailedText[] = "[%p] [Request %s] Failed to schedule 'zrhttp_resp_handler_t' for request: %d. Responding 503...\n";
const char kBusyFailedText[] = "[%p] [Request %s] Failed to send 503: stream write failed: %d.\nGiving up and killing connection.\n";
const char kCreateClientFailedText[] = "[%p] [Request %s] WARNING: createNewClient failed: %d (req state %d). Aborting remainder of response handler.\n";
const char kFinalizeNoPostText[] = "[%p] [Request %s] Failed to finalize response: failed to create new request. Killing connection...\n";
const char kFinalizeFailedText[] = "[%p] [Request %s] Failed to finalize response: Failed to send response/new request: %d. Killing connection...\n";
// clang-format on
const char kBusy503[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";

enum : int {
    kBusyTries = 300,  // waits of kBusyRetryMs for a refused request's body to arrive
    kBusyRetryMs = 10,
    // These bits live in m_respflags and describe one exchange. After PostCreated, req_ is the
    // response POST and no longer the long poll. PostFailed sticks, so later writes fail at once
    // and finalizePost kills the connection.
    kFlagPostCreated = 0x01,
    kFlagPostFailed = 0x02,
    kFlagRelease = 0x04,
};

class Connection;

// The owner's side that a connection reports to.
class IKTRevHTTPCLConnListener {
  public:
    // Called on a connection just before its request goes to the pool. Both callbacks take the
    // client's monLock_, so a caller must hold neither that lock nor expect the call to return
    // while another thread has it.
    virtual int connectionActive(Connection* connection) = 0;
    // Called as the last step of die() and when start() cannot create a connection. The state is
    // already DEAD by then, which the monitor's bookkeeping relies on.
    virtual int connectionDied(Connection* connection) = 0;

  protected:
    ~IKTRevHTTPCLConnListener() = default;
};

// The client keeps one copy and its connections only point to it, so it must stay unchanged and in
// place as long as they exist.
struct RelayURL {
    char scheme[32];
    char host[256];
    char path[KTREVHTTPCL_MAX_PATH + 1];
    uint16_t port;
};

// One tunnelled exchange's stream; lives inside its client (no count of its own).
class Connection : public IKTStream {
  public:
    // Counting does nothing here: a counted pointer to a connection does not keep it alive. The
    // connection is an element of the client's conns_ array and ends with the client.
    int32_t upref() override { return 0; }
    int32_t dnref() override { return 0; }
    int getifc(unsigned iid, void** out) override {
        if (iid != KTTYPE_IID_IKTSTREAM || !out) return ZR_ENOENT;
        *out = static_cast<IKTStream*>(this);
        return 0;
    }
    int read(void* buf, int len) override;
    int write(const void* buf, int len) override;
    int64_t seek(int64_t, int) override { return ZR_EUNSUPP; }
    int sync() override { return 0; }
    int close() override { return 0; }
    int64_t sendTo(IKTStream* dst, int64_t size) override;

    // Called once for each connection by the client's constructor, before anything can start. The
    // pointers are stored without taking references; the mutex made here is destroyed by
    // release(), which the client's destructor calls.
    void bind(IKTRevHTTPCLConnListener* owner, const RelayURL* url, zrem_s* em, zrtp_s* pool,
              IKTHTTPServer* server) {
        owner_ = owner;
        url_ = url;
        em_ = em;
        pool_ = pool;
        server_ = server;
        zrmutex__new_named(&mutex_, "revhttpcl-conn");
    }
    void release() {
        zrmutex__destroy(mutex_);
        mutex_ = nullptr;
    }

    void start();
    void shutdown();
    // Only a connection waiting in REQ can be idle; CONNECTING and RESP count as active. With a
    // threshold of 5000, a poll sent 6000 ms ago is idle and one sent 5000 ms ago is still active,
    // because the comparison is strict.
    int getMonitorState(int64_t idleThresholdMs) const {
        int st = m_state.load();
        if (st == KTREVHTTPCLCONN_STATE_DEAD) return KTREVHTTPCLCONN_MSTATE_DEAD;
        if (st == KTREVHTTPCLCONN_STATE_REQ && zrtime__getTimeMs() - sentAt_ > idleThresholdMs)
            return KTREVHTTPCLCONN_MSTATE_IDLE;
        return KTREVHTTPCLCONN_MSTATE_ACTIVE;
    }
    // The ring positions go back to 0 together with the cleared rings, so the next sample lands in
    // the first slot. The connection itself is not touched and keeps its state.
    void resetStats() {
        ZRMutexLock hold(mutex_);
        stats_ = KTRevHTTPCLStats::Connection{};
        latencyPos_ = transferPos_ = 0;
    }
    void copyStats(KTRevHTTPCLStats::Connection* out) const {
        ZRMutexLock hold(mutex_);
        *out = stats_;
        // The state is not kept up to date in stats_, so it is filled in from the atomic at the
        // moment of the copy.
        out->state = m_state.load();
    }

  private:
    static int onConnectionEvent(ZRHTTPConnection_s*, ZRHTTPRequest_s*, int event, void* user);
    static int onRequestEvent(ZRHTTPConnection_s*, ZRHTTPRequest_s*, int event, void* user);
    static void handleClientThunk(void* user) { static_cast<Connection*>(user)->handleClient(); }

    static int answerBusyEvent(zrevent_s* event, int, uint32_t, int, void*);
    void dropBusyEvent();
    void answerBusy();
    bool drainBusy();
    void doGet();
    void processRespHeader();
    void processRespRequest();
    void processRespRelease();
    void handleClient();
    int finalizePost();
    void die();
    void cleanReq();
    bool shuttingDown() {
        ZRMutexLock hold(mutex_);
        return m_shutdown;
    }
    // A relay path of /poll and the id a1 give /poll/a1, the target of the response POST. It must
    // be built before the first write() of an exchange and before m_reqid is cleared.
    void buildReqPath() { snprintf(m_reqpath, sizeof m_reqpath, "%s/%s", url_->path, m_reqid); }
    void countAbort() {
        ZRMutexLock hold(mutex_);
        ++stats_.aborts;
    }
    void invalid(const char* what);

    IKTRevHTTPCLConnListener* owner_ = nullptr;
    const RelayURL* url_ = nullptr;
    zrem_s* em_ = nullptr;
    zrtp_s* pool_ = nullptr;
    IKTHTTPServer* server_ = nullptr;  // the client's reference

    // The cycle is DEAD, CONNECTING (start), REQ (doGet has sent the long poll), RESP (headers
    // arrived), then REQ again once finalizePost has sent the answer. die() leads from the other
    // states back to DEAD, and start() acts only in DEAD. It is atomic because loop and pool
    // threads both use it.
    std::atomic<int> m_state{KTREVHTTPCLCONN_STATE_DEAD};
    int m_respflags = 0;
    // True from the hand-over to the pool until the handler is done. Meanwhile read events on the
    // loop are ignored, since the pool thread reads the body itself, and shutdown() leaves the
    // closing to that thread.
    std::atomic<bool> m_offdispatch{false};
    bool m_shutdown = false;  // guarded by mutex_
    zrmutex_s* mutex_ = nullptr;

    ZRHTTPConnection_s* conn_ = nullptr;
    ZRHTTPRequest_s* req_ = nullptr;
    // The 503 answer waiting for the loop's next pass (event thread only).
    zrevent_s* busyEvt_ = nullptr;
    // Compared with req_ to tell whether the refused request is still the current one. While it is
    // set, read events only drain the body and the end of the response is not taken for a release.
    ZRHTTPRequest_s* busyReq_ = nullptr;
    int busyTries_ = 0;
    int status_ = 0;
    char m_reqid[KTREVHTTPCL_MAX_REQID + 1] = {};
    char m_reqpath[KTREVHTTPCL_REQPATH_SIZE] = {};
    // Set whenever a GET or a response POST has been sent, since either one then waits for the
    // relay's next request. Both the latency samples and the idle test count from it.
    std::atomic<int64_t> sentAt_{0};
    int64_t startedAt_ = 0;
    int latencyPos_ = 0, transferPos_ = 0;
    KTRevHTTPCLStats::Connection stats_{};  // guarded by mutex_ (copied for readers)
    // The two depth counters catch a callback that enters die() or cleanReq() again while the
    // first call is still tearing things down; the inner call logs and returns.
    int dieDepth_ = 0;
    int cleanDepth_ = 0;
};

// Owns a fixed array of connections and one timer event, the monitor, which decides when to open
// another. The aim is one idle long poll in reserve: a connection that gets a request or dies arms
// the monitor, and the monitor starts at most one connection per run and removes its event when
// nothing is left to do. monLock_ guards the monitor's fields, and is not held together with a
// connection's mutex_.
class Client : public KTObjImpl<IKTRevHTTPCL, IKTDiagWebUI>, public IKTRevHTTPCLConnListener {
  public:
    Client(const RelayURL& url, zrem_s* em, zrtp_s* pool, IKTHTTPServer* server)
        : url_(url), em_(em), server_(server) {
        server_->upref();
        zrmutex__new_named(&monLock_, "revhttpcl-mon");
        zrcond__new(&monDone_);
        // The connections get the address of the member url_, not of the constructor's argument,
        // which may be gone after this call.
        for (auto& c : conns_) c.bind(this, &url_, em, pool, server);
    }
    // The class id serves as a checked way back to this class: the free functions at the end of
    // the file ask for it before they cast to Client, and drop the reference they got with dnref.
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_CID_KTREVHTTPCL)
            return KTObj__answer(static_cast<IKTRevHTTPCL*>(this), out);
        zrlog__print(kTag, ZRLOG_WARNING, "*** Asked for interface 0x%x that we don't support!\n",
                     iid);
        return ZR_ENOENT;
    }
    const char* getName() override { return "REVHTTPCL"; }
    int render(KTDiagWebData_s* data) override;
    void resetStats() {
        for (auto& c : conns_) c.resetStats();
    }
    // Both values are read under one lock, so a caller never sees the delay of one setTiming call
    // with the threshold of another.
    void getTiming(int* monitorDelayMs, int64_t* idleThresholdMs) {
        ZRMutexLock hold(monLock_);
        *monitorDelayMs = m_tmondelay;
        *idleThresholdMs = m_tidlethresh;
    }
    int init();
    // For a client whose init failed: nothing runs, so it may be released at once.
    void shutdownDoneForFailedInit() {
        ZRMutexLock hold(monLock_);
        m_monshutdowndone = true;
    }
    int shutdown() override;
    int connectionActive(Connection* connection) override;
    int connectionDied(Connection* connection) override;
    void getStats(KTRevHTTPCLStats* out);
    // An event that is already armed keeps its interval. The new delay counts from the next
    // arming, the new threshold from the next monitor run.
    int setTiming(int monitorDelayMs, int64_t idleThresholdMs) {
        ZRMutexLock hold(monLock_);
        m_tmondelay = monitorDelayMs;
        m_tidlethresh = idleThresholdMs;
        return 0;
    }

  private:
    ~Client() override;
    static int KTRevHTTPCL__monitorEvent(zrevent_s* event, int, uint32_t, int, void*) {
        static_cast<Client*>(event->data)->monitor();
        return 0;
    }
    void monitor();
    // Under monLock_: the monitor event exists with this interval afterwards.
    int armMonitor(int intervalMs);
    void removeMonitor();

    RelayURL url_;
    zrem_s* em_;
    IKTHTTPServer* server_;
    Connection conns_[KTREVHTTPCL_MAX_CONNECTIONS];
    zrmutex_s* monLock_ = nullptr;
    zrcond_s* monDone_ = nullptr;
    // Guarded by monLock_.
    zrevent_s* m_monevt = nullptr;
    // Interval of the armed event, or -1 without one; removeMonitor restores the -1.
    int monInterval_ = -1;
    int failedAttempts_ = 0;
    bool m_monshutdown = false;
    bool m_monshutdowndone = false;
    // The monitor can run several times during a shutdown, while connections still serve requests.
    // This flag makes it tell the connections to shut down only in the first of those runs.
    bool connsTold_ = false;
    int m_tmondelay = KTREVHTTPCL_MONDELAY_DEFAULT;
    int64_t m_tidlethresh = 0;
    const int retryMs_ = gRetryMs.load();
    const int retrySlowMs_ = gRetrySlowMs.load();
    int runs_ = 0;
    int spurious_ = 0;
};

// ---- connection ---------------------------------------------------------------------------------

void Connection::start() {
    if (m_state.load() != KTREVHTTPCLCONN_STATE_DEAD) return;
    // The state must leave DEAD before the connection exists, because die() does nothing in DEAD
    // and an early failure event would then clean up nothing.
    m_state = KTREVHTTPCLCONN_STATE_CONNECTING;
    int rc = ZRHTTPConnection__newAsync(&conn_, url_->scheme, url_->host, url_->port, 0, em_,
                                        onConnectionEvent, this);
    if (rc < 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "[%p] Failed to create connection to %s:%u: %d\n",
                     (void*)this, url_->host, url_->port, rc);
        conn_ = nullptr;
        m_state = KTREVHTTPCLCONN_STATE_DEAD;
        // die() would return at once in the DEAD state, so the owner is told directly. Without
        // this call a monitor that had removed its event before starting a spare connection would
        // not run again.
        owner_->connectionDied(this);
    }
}

// Marks the connection and closes it at once unless a pool thread is serving on it. That thread
// sees the mark through shuttingDown() in read(), write() or at the end of handleClient() and
// calls die() itself. The mutex is released before die(), which takes it again. A second call does
// nothing.
void Connection::shutdown() {
    bool serving;
    {
        ZRMutexLock hold(mutex_);
        if (m_shutdown) return;
        m_shutdown = true;
        serving = m_offdispatch.load();
    }
    // A connection serving a request dies when its pool thread finishes.
    if (!serving && m_state.load() != KTREVHTTPCLCONN_STATE_DEAD) die();
}

// Runs the connection's part of the cycle: a completed connection sends its first long poll, and a
// failure, loss, error or timeout ends in die(). The close, retry and destroyed events are only
// logged, because die() already does the cleanup.
int Connection::onConnectionEvent(ZRHTTPConnection_s*, ZRHTTPRequest_s*, int event, void* user) {
    auto* self = static_cast<Connection*>(user);
    const char* host = self->url_->host;
    unsigned port = self->url_->port;
    switch (event) {
        case ZRHTTP_ASYNC_EVENT_CONNECTION_START:
            zrlog__print(kTag, ZRLOG_VERBOSE, "[%p] Connection connecting [%s:%u]!\n", user, host,
                         port);
            self->m_offdispatch = false;
            break;
        case ZRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE: {
            zrlog__print(kTag, ZRLOG_VERBOSE, "[%p] Connection complete [%s:%u]!\n", user, host,
                         port);
            {
                ZRMutexLock hold(self->mutex_);
                ++self->stats_.connects;
            }
            self->doGet();
            break;
        }
        case ZRHTTP_ASYNC_EVENT_CONNECTION_FAIL:
        case ZRHTTP_ASYNC_EVENT_CONNECTION_LOST:
        case ZRHTTP_ASYNC_EVENT_ERROR:
        case ZRHTTP_ASYNC_EVENT_CONNECTION_TIMEOUT: {
            const char* text =
                event == ZRHTTP_ASYNC_EVENT_CONNECTION_FAIL   ? "[%p] Connection failed [%s:%u]!\n"
                : event == ZRHTTP_ASYNC_EVENT_CONNECTION_LOST ? "[%p] Connection lost [%s:%u]!\n"
                : event == ZRHTTP_ASYNC_EVENT_ERROR ? "[%p] Error on connection [%s:%u]!\n"
                                                    : "[%p] Connection timed out [%s:%u]!\n";
            zrlog__print(kTag, ZRLOG_VERBOSE, text, user, host, port);
            self->die();
            break;
        }
        case ZRHTTP_ASYNC_EVENT_CONNECTION_CLOSE:
            zrlog__print(kTag, ZRLOG_VERBOSE, "[%p] Connection closed [%s:%u]!\n", user, host,
                         port);
            break;
        case ZRHTTP_ASYNC_EVENT_CONNECTION_CLOSERETRY:
            zrlog__print(kTag, ZRLOG_VERBOSE, "[%p] Connection retrying [%s:%u]!\n", user, host,
                         port);
            break;
        case ZRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED:
            zrlog__print(kTag, ZRLOG_VERBOSE, "[%p] Connection destroyed [%s:%u]!\n", user, host,
                         port);
            break;
        default:
            break;
    }
    return 0;
}

int Connection::onRequestEvent(ZRHTTPConnection_s*, ZRHTTPRequest_s* request, int event,
                               void* user) {
    auto* self = static_cast<Connection*>(user);
    // This test must come before the comparison with req_. When it is raised, write() has replaced
    // the long poll by the POST, so the filter below would drop the event, m_offdispatch would
    // stay true and the body of the next request would be ignored.
    if (event == ZRHTTP_ASYNC_EVENT_RESPONSE_HANDLER_DONE) {
        // Raised for the long poll whose body was served, which the response POST replaced.
        self->m_offdispatch = false;
        if (self->shuttingDown()) self->die();
        return 0;
    }
    // An answer for a request this connection no longer follows is not ours.
    if (request != self->req_) return 0;
    switch (event) {
        case ZRHTTP_ASYNC_EVENT_RESPONSE_AVAILABLE:
            self->processRespHeader();
            break;
        case ZRHTTP_ASYNC_EVENT_RESPONSE_READ:
            self->processRespRequest();
            break;
        case ZRHTTP_ASYNC_EVENT_RESPONSE_DONE:
            // A refused request read to its end: the 503 answer is on its way.
            if (self->busyReq_) break;
            self->processRespRelease();
            break;
        default:
            break;
    }
    return 0;
}

void Connection::doGet() {
    zrlog__print(kTag, ZRLOG_VERBOSE, "  + [%p] Creating new async request to GET '%s'\n",
                 (void*)this, url_->path);
    // A request left from before is released first, since newRequestAsync overwrites req_.
    cleanReq();
    int rc = ZRHTTPConnection__newRequestAsync(conn_, &req_, onRequestEvent, this, "GET",
                                               url_->path, "HTTP/1.1");
    if (rc >= 0) rc = ZRHTTPRequest__sendRequest(req_);
    // Covers both a request that could not be created and one that could not be sent; die()
    // releases whatever req_ holds.
    if (rc < 0) {
        zrlog__print(kTag, ZRLOG_ERROR,
                     "Failed to create async request to GET '%s'. Killing connection.\n",
                     url_->path);
        die();
        return;
    }
    // Flags of an earlier exchange must not reach the new one: a leftover PostCreated would make
    // read() answer 0 and write() skip creating the POST.
    m_respflags = 0;
    m_state = KTREVHTTPCLCONN_STATE_REQ;
    sentAt_ = zrtime__getTimeMs();
}

// Logs, counts the abort and kills the connection. The request is gone afterwards, so a caller has
// to return at once.
void Connection::invalid(const char* what) {
    zrlog__print(kTag, ZRLOG_ERROR, kInvalidText, what, url_->scheme, url_->host, url_->port,
                 url_->path);
    countAbort();
    die();
}

// Checks the headers and keeps what later events need: the release flag and the request id.
// Nothing is served yet. A body that arrives leads to processRespRequest, the end of a response
// without one to processRespRelease.
void Connection::processRespHeader() {
    m_state = KTREVHTTPCLCONN_STATE_RESP;
    // The time includes the relay's wait for work. A poll sent at 1000 and answered at 31000 is
    // recorded as 30000 ms, even if the network took only a few of them.
    int64_t latency = zrtime__getTimeMs() - sentAt_.load();
    {
        ZRMutexLock hold(mutex_);
        stats_.latencyMs[latencyPos_] = latency;
        // The position wraps at the ring's size, so a new sample replaces the oldest once the ring
        // is full.
        latencyPos_ = (latencyPos_ + 1) % KTREVHTTPCL_RING;
    }
    char reason[64] = "";
    status_ = ZRHTTPRequest__getResponseStatus(req_, nullptr, 0, reason, sizeof reason);
    const char* command = ZRHTTPRequest__getResponseHeader(req_, "X-XJREVHTTP");
    const char* reqId = ZRHTTPRequest__getResponseHeader(req_, "X-XJREVHTTP-REQ");
    zrlog__print(kTag, ZRLOG_DEBUG,
                 "[Connection][processRespHeader:%d][%p] Response %d (%s) in %lldms:\n", __LINE__,
                 (void*)this, status_, reason, (long long)latency);
    zrlog__print(kTag, ZRLOG_DEBUG, "   X-XJREVHTTP: %s\n", command ? command : "");
    zrlog__print(kTag, ZRLOG_DEBUG, "   X-XJREVHTTP-REQ: %s\n", reqId ? reqId : "");
    if (status_ != 200) {
        zrlog__print(kTag, ZRLOG_ERROR, kNonOKText, status_, reason, url_->scheme, url_->host,
                     url_->port, url_->path);
        countAbort();
        die();
        return;
    }
    if (command) {
        if (strcmp(command, "release") != 0) {
            invalid("unknown command");
            return;
        }
        // Only noted here. Whether the release is valid depends on the body: without one it closes
        // the connection normally, with one it is an error.
        m_respflags |= kFlagRelease;
    }
    // An id from the previous exchange must not be used for this one. A missing id is no error
    // yet, because a release needs none; it becomes one when a body arrives.
    m_reqid[0] = '\0';
    if (reqId) {
        // The classifier is called with no command, so a release that carries an id passes here
        // and is judged later. The copy goes through a local buffer, which the classifier fills
        // only when the id is accepted.
        char checked[KTREVHTTPCL_MAX_REQID + 1];
        // A body is assumed here: only the request id's form is checked now.
        if (KTRevHTTPCL__classifyAnswer(200, nullptr, reqId, 1, checked) !=
            KTREVHTTPCL_ANSWER_REQUEST) {
            invalid("malformed request ID");
            return;
        }
        snprintf(m_reqid, sizeof m_reqid, "%s", checked);
    }
}

// Reached when a response ends without having been handed to the pool. With the release flag this
// is the relay's normal way to end a connection; without it an empty 200 counts as an abort. The
// connection dies in both cases.
void Connection::processRespRelease() {
    zrlog__print(kTag, ZRLOG_DEBUG, "[%p] Received RELEASE command. Closing connection...\n",
                 (void*)this);
    if (m_respflags & kFlagRelease) {
        ZRMutexLock hold(mutex_);
        // Counts releases of connections that served nothing. A connection released after three
        // transfers is not counted, since transfersCurrent is 3 until die() clears it.
        if (stats_.transfersCurrent == 0) ++stats_.noopConnects;
    } else {
        zrlog__print(kTag, ZRLOG_ERROR, kNotReleaseText, url_->scheme, url_->host, url_->port,
                     url_->path);
        countAbort();
    }
    die();
}

// Called for each read event, so the tests at the top must make repeats harmless: a body being
// served belongs to the pool thread, and a refused one is only drained. The first event of a valid
// request hands it to the pool.
void Connection::processRespRequest() {
    if (m_offdispatch.load()) return;
    if (busyReq_) {
        drainBusy();
        return;
    }
    if (!m_reqid[0]) {
        zrlog__print(kTag, ZRLOG_ERROR, kNoReqIdText, url_->scheme, url_->host, url_->port,
                     url_->path);
        countAbort();
        die();
        return;
    }
    if (m_respflags & kFlagRelease) {
        zrlog__print(kTag, ZRLOG_ERROR, kReleaseWithBodyText, url_->scheme, url_->host, url_->port,
                     url_->path);
        countAbort();
        die();
        return;
    }
    // Arms the monitor before the work starts, so that a spare connection can be opened while this
    // one is busy.
    owner_->connectionActive(this);
    zrlog__print(kTag, ZRLOG_VERBOSE,
                 "[%p] [Request %s] Scheduling 'zrhttp_resp_handler_t' for request.\n", (void*)this,
                 m_reqid);
    // Set before the scheduling: the pool thread may start, or even finish and clear the flag,
    // before schedRespHandler returns. Setting it afterwards could leave it true for good.
    m_offdispatch = true;
    int rc = ZRHTTPRequest__schedRespHandler(req_, pool_, handleClientThunk);
    if (rc >= 0) return;
    m_offdispatch = false;
    // Normally handleClient builds the path, but it will not run for this request, and the 503 is
    // posted to the same path.
    buildReqPath();
    zrlog__print(kTag, ZRLOG_ERROR, kScheduleFailedText, (void*)this, m_reqid, rc);
    // The answer goes out at the loop's next pass: the refused hand-over has just put a new
    // watch on the socket, and closing the socket now (when the long poll's body cannot be read
    // off without waiting) would pull it from under the event that is still firing.
    busyReq_ = req_;
    busyTries_ = 0;
    if (zrem__newEvent(em_, &busyEvt_, "RHTTPCL-503", ZREVENT_TYPE_TIMER, ZREVENT_TIME, 0,
                       ZRSOCKET_INVALID, answerBusyEvent, this) < 0) {
        // Cleared so that dropBusyEvent, which die() calls, does not release an event that was not
        // created.
        busyEvt_ = nullptr;
        busyReq_ = nullptr;
        die();
    }
}

// The fired event is dropped first, because answerBusy may store a new one in busyEvt_ and the old
// reference would be lost.
int Connection::answerBusyEvent(zrevent_s* event, int, uint32_t, int, void*) {
    auto* self = static_cast<Connection*>(event->data);
    self->dropBusyEvent();
    self->answerBusy();
    return 0;
}

// Takes the event out of the loop and then gives up the connection's own reference. Without an
// event it does nothing, so die() can call it in any state.
void Connection::dropBusyEvent() {
    if (!busyEvt_) return;
    zrem__removeEvent(busyEvt_, 0);
    zrevent__dnref(busyEvt_);
    busyEvt_ = nullptr;
}

// Reads off what has arrived of the refused request (never waits). True once it is all read.
bool Connection::drainBusy() {
    // The null buffer discards the data. The loop stops both at the end and when nothing more has
    // arrived, so the request's state below, not the count, tells the two apart.
    while (ZRHTTPRequest__receiveResponseBody(req_, nullptr, ZRHTTP_BUFFER_SIZE) > 0) {
    }
    return ZRHTTPRequest__getState(req_) == ZRHTTP_STATE_DONE;
}

void Connection::answerBusy() {
    // The connection may have moved on since the event was set. The answer is given only while the
    // refused request is still the current one.
    if (m_state.load() != KTREVHTTPCLCONN_STATE_RESP || !req_ || req_ != busyReq_) {
        busyReq_ = nullptr;
        return;
    }
    // The POST follows the long poll on the same connection: the poll's body must be read off
    // first, or the connection could not carry the answer.
    if (!drainBusy()) {
        // The first try runs at once, and tries 1 to 299 each set another wait of 10 ms. The 300th
        // failure ends the connection, after about 3 seconds in all. A timer that cannot be
        // created ends it too.
        if (++busyTries_ < kBusyTries &&
            zrem__newEvent(em_, &busyEvt_, "RHTTPCL-503", ZREVENT_TYPE_TIMER, ZREVENT_TIME,
                           kBusyRetryMs, ZRSOCKET_INVALID, answerBusyEvent, this) >= 0)
            return;
        busyEvt_ = nullptr;
        busyReq_ = nullptr;
        die();
        return;
    }
    // Must be cleared before write() replaces the request. Left set, it would make onRequestEvent
    // skip the end of the relay's next response, so a release would not be noticed.
    busyReq_ = nullptr;
    // The answer takes the same way as a served response: write() opens the POST and finalizePost
    // sends it. One byte is taken off for the string's terminating zero.
    int n = write(kBusy503, int(sizeof kBusy503 - 1));
    if (n < 0) {
        zrlog__print(kTag, ZRLOG_ERROR, kBusyFailedText, (void*)this, m_reqid, n);
        die();
        return;
    }
    finalizePost();
}

// Runs on a pool thread and serves one tunnelled request. The first bytes of the long poll's body
// go to the HTTP server as if a client had sent them; the server gets this connection as its
// stream, so it reads the rest through read() and its response goes out through write(). The POST
// is then sent, which also asks the relay for the next request.
void Connection::handleClient() {
    zrlog__print(kTag, ZRLOG_VERBOSE, "[%p] [Request %s] On thread.\n", (void*)this, m_reqid);
    buildReqPath();
    startedAt_ = zrtime__getTimeMs();
    char buf[4096];
    int rc = read(buf, int(sizeof buf));
    if (rc > 0) {
        IKTTCPServerClient* client = nullptr;
        rc = server_->createClientFromBuffer(&client, nullptr, ZRSOCKET_INVALID, this, buf,
                                             sizeof buf, size_t(rc));
        // Only the reference is dropped here. The outcome of the exchange is taken from the call's
        // result, not from the client object.
        if (client) client->dnref();
        // A request that asked to close the connection ends its exchange with a reset once the
        // whole response was written: for the tunnel that is a completed exchange.
        if (rc == ZR_ECONNRESET && (m_respflags & kFlagPostCreated)) rc = 0;
    } else if (rc == 0) {
        // A request without a single byte cannot be answered, so it is turned into an error and
        // takes the failure path.
        rc = ZR_ERANGE;
    }
    if (rc < 0) {
        // After a shutdown noticed in read() or write() the request is already gone, hence the
        // test for null.
        zrlog__print(kTag, ZRLOG_DEBUG, kCreateClientFailedText, (void*)this, m_reqid, rc,
                     req_ ? ZRHTTPRequest__getState(req_) : 0);
        zrlog__print(kTag, ZRLOG_WARNING, kFailedTunnelText, m_reqid, rc);
        if (m_state.load() != KTREVHTTPCLCONN_STATE_DEAD) die();
    } else if (shuttingDown()) {
        if (m_state.load() != KTREVHTTPCLCONN_STATE_DEAD) die();
    } else if (finalizePost() == 0) {
        // Counted only once the response has been sent, so a failed exchange leaves no trace in
        // these numbers. transfersCurrent covers the life of one connection and goes to 0 in
        // die(); the totals carry on over reconnects.
        int64_t took = zrtime__getTimeMs() - startedAt_;
        ZRMutexLock hold(mutex_);
        ++stats_.transfersCurrent;
        ++stats_.transfersTotal;
        stats_.transferMs[transferPos_] = took;
        transferPos_ = (transferPos_ + 1) % KTREVHTTPCL_RING;
        stats_.transferMsTotal += took;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE, "[%p][%s] Leaving thread.\n", (void*)this, m_reqpath);
    // A connection that died here gets no handler-done event (its HTTP connection is gone).
    if (m_state.load() == KTREVHTTPCLCONN_STATE_DEAD) m_offdispatch = false;
}

// Feeds the server with the long poll's body, which is the tunnelled HTTP request. A result of 0
// tells the server that no more input follows.
int Connection::read(void* buf, int len) {
    if (shuttingDown()) {
        die();
        return ZR_EINTR;
    }
    // From the first write on, req_ is the POST, whose response will be the next tunnelled
    // request. Reading from it here would mix that request into the current exchange.
    if (m_respflags & (kFlagPostCreated | kFlagPostFailed)) {
        // The server reads on after its answer to look for a next request: the tunnel carries
        // one request per exchange.
        zrlog__print(kTag, ZRLOG_VERBOSE, kReadAfterPostText, __LINE__);
        return 0;
    }
    if (!req_ || len <= 0) return ZR_EINVAL;
    return ZRHTTPRequest__receiveResponseBody(req_, buf, size_t(len));
}

// The first call of an exchange replaces the finished long poll with a POST to the request's path,
// and later calls add to its body. The POST is not complete until finalizePost sends it.
int Connection::write(const void* buf, int len) {
    if (shuttingDown()) {
        die();
        return ZR_EINTR;
    }
    if (m_respflags & kFlagPostFailed) return ZR_EWRITE2;
    if (!(m_respflags & kFlagPostCreated)) {
        cleanReq();
        int rc = conn_ ? ZRHTTPConnection__newRequestAsync(conn_, &req_, onRequestEvent, this,
                                                           "POST", m_reqpath, "HTTP/1.1")
                       : ZR_ENOCONN;
        // The length of the response is not known when its first bytes are written, so the body is
        // sent in chunks.
        if (rc >= 0) rc = ZRHTTPRequest__addRequestHeader(req_, "Transfer-Encoding", "chunked");
        if (rc < 0) {
            if (req_) ZRHTTPRequest__destroy(req_);
            req_ = nullptr;
            // Remembered so that the server's further writes fail at once instead of opening
            // another POST in the middle of a response.
            m_respflags |= kFlagPostFailed;
            zrlog__print(kTag, ZRLOG_WARNING, "[Request %s] Failed to create new request: %d\n",
                         m_reqid, rc);
            return ZR_EWRITE2;
        }
        m_respflags |= kFlagPostCreated;
        zrlog__print(kTag, ZRLOG_VERBOSE, "[Request %s] Created new request for response data.\n",
                     m_reqid);
    }
    // An empty write still opens the POST but adds nothing to it: in chunked encoding a chunk of
    // length zero marks the end of the body.
    if (len <= 0) return 0;
    int n = ZRHTTPRequest__writeRequestBody(req_, buf, size_t(len));
    zrlog__print(kTag, ZRLOG_VERBOSE5, "[Request %s] --- WROTE %d bytes (count %d) ---\n", m_reqid,
                 n, len);
    return n;
}

// A negative size copies until read() has no more. A size of 5000 is read as at most 4096 bytes
// and then the remaining 904. An error after some bytes were copied answers the count so far; only
// an error before that is passed on.
int64_t Connection::sendTo(IKTStream* dst, int64_t size) {
    char buf[4096];
    int64_t total = 0;
    while (size < 0 || total < size) {
        int want = int(sizeof buf);
        if (size >= 0 && size - total < want) want = int(size - total);
        int n = read(buf, want);
        if (n < 0) return total > 0 ? total : n;
        if (n == 0) break;
        int w = dst->write(buf, n);
        if (w < 0) return total > 0 ? total : w;
        total += w;
    }
    return total;
}

// Completes the POST and turns the connection round: the relay's response to it carries the next
// request, so the state goes back to REQ without a new GET. If no POST was opened, because nothing
// was written, it fails with ZR_EBADSTATE and the connection dies.
int Connection::finalizePost() {
    if (m_respflags & kFlagPostFailed) {
        zrlog__print(kTag, ZRLOG_ERROR, kFinalizeNoPostText, (void*)this, m_reqid);
        die();
        return ZR_EUNSPEC;
    }
    int rc =
        req_ && (m_respflags & kFlagPostCreated) ? ZRHTTPRequest__sendRequest(req_) : ZR_EBADSTATE;
    if (rc < 0) {
        zrlog__print(kTag, ZRLOG_ERROR, kFinalizeFailedText, (void*)this, m_reqid, rc);
        die();
        return rc;
    }
    // The next exchange starts without flags, so that read() works again and the first write()
    // opens a new POST.
    m_respflags = 0;
    m_state = KTREVHTTPCLCONN_STATE_REQ;
    sentAt_ = zrtime__getTimeMs();
    zrlog__print(kTag, ZRLOG_VERBOSE,
                 "[%p] [Request %s] Response/new request sent. Preparing connection for reuse.\n",
                 (void*)this, m_reqid);
    m_reqid[0] = '\0';
    return 0;
}

// The single way to the DEAD state for a connection that got going, and harmless when it is dead
// already. The request is destroyed before the connection it runs on, and the owner is told last,
// with mutex_ free, because connectionDied takes the client's lock.
void Connection::die() {
    if (dieDepth_ > 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "WARNING: [%p] die() recursed: %d\n", (void*)this,
                     dieDepth_);
        return;
    }
    if (cleanDepth_ > 0)
        zrlog__print(kTag, ZRLOG_WARNING, "WARNING: [%p] die() called beneath cleanReq()\n",
                     (void*)this);
    if (m_state.load() == KTREVHTTPCLCONN_STATE_DEAD) return;
    ++dieDepth_;
    dropBusyEvent();
    busyReq_ = nullptr;
    cleanReq();
    ZRHTTPConnection_s* conn = conn_;
    // Cleared before the close, so that a callback raised by it finds no connection to use.
    conn_ = nullptr;
    if (conn) {
        ZRHTTPConnection__close(conn);
        ZRHTTPConnection__destroy(conn);
    }
    m_reqid[0] = '\0';
    m_respflags = 0;
    {
        ZRMutexLock hold(mutex_);
        stats_.transfersCurrent = 0;
    }
    // Set only after the teardown, since start() accepts a DEAD connection at once and would
    // overwrite conn_. It must also come before connectionDied: the monitor then either sees the
    // death in its scan or is armed again by the call.
    m_state = KTREVHTTPCLCONN_STATE_DEAD;
    --dieDepth_;
    owner_->connectionDied(this);
}

void Connection::cleanReq() {
    if (cleanDepth_ > 0) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "WARNING: [%p] cleanReq() recursed: %d. A connection was probably lost.\n",
                     (void*)this, cleanDepth_);
        return;
    }
    ++cleanDepth_;
    ZRHTTPRequest_s* r = req_;
    // Detached before it is destroyed, so that events raised for the old request no longer match
    // req_ and are ignored.
    req_ = nullptr;
    if (r) ZRHTTPRequest__destroy(r);
    status_ = 0;
    --cleanDepth_;
}

// ---- client -------------------------------------------------------------------------------------

Client::~Client() {
    {
        ZRMutexLock hold(monLock_);
        if (!m_monshutdowndone)
            zrlog__print(kTag, ZRLOG_ERROR, "KTRevHTTPCL destroyed before its shutdown ended\n");
    }
    // Destroys the connections' mutexes, so no connection may be in use any more; shutdown() makes
    // sure of that by waiting until all are dead.
    for (auto& c : conns_) c.release();
    server_->dnref();
    zrcond__destroy(monDone_);
    zrmutex__destroy(monLock_);
}

// Changes the interval of the existing event or creates one, so there is at most one monitor
// event. On failure no event is left and the caller gets the code.
int Client::armMonitor(int intervalMs) {
    int rc = 0;
    if (m_monevt) {
        rc = zrem__updateEvent(m_monevt, ZREVENT_TIME, intervalMs);
        if (rc >= 0) {
            monInterval_ = intervalMs;
            return 0;
        }
        // An earlier change not yet applied: start over with a fresh event.
        removeMonitor();
    }
    rc = zrem__newEvent(em_, &m_monevt, "RHTTPCL-MON", ZREVENT_TYPE_TIMER, ZREVENT_TIME, intervalMs,
                        ZRSOCKET_INVALID, KTRevHTTPCL__monitorEvent, this);
    if (rc < 0) {
        m_monevt = nullptr;
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to create the monitor event: %d\n", rc);
        return rc;
    }
    monInterval_ = intervalMs;
    return 0;
}

// Called under monLock_, also from within the monitor's own run. Afterwards the monitor rests
// until connectionActive, connectionDied or shutdown arms it again.
void Client::removeMonitor() {
    if (!m_monevt) return;
    zrem__removeEvent(m_monevt, 0);
    zrevent__dnref(m_monevt);
    m_monevt = nullptr;
    monInterval_ = -1;
}

// The interval 0 makes the loop run the monitor soon. It finds no connection and opens the first,
// so creating a client does not wait for the network.
int Client::init() {
    ZRMutexLock hold(monLock_);
    return armMonitor(0);
}

// Lets the monitor close the connections on the loop's thread and waits until it reports all of
// them dead. It must not be called on that thread, which would then wait for itself. The wait
// lasts as long as a pool thread still serves a request.
int Client::shutdown() {
    zrlog__print(kTag, ZRLOG_INFO, "[KTRevHTTPCL::shutdown:%d] Shutting down...\n", __LINE__);
    ZRMutexLock hold(monLock_);
    m_monshutdown = true;
    int rc = armMonitor(0);
    if (rc < 0) return rc;
    while (!m_monshutdowndone) zrcond__wait(monDone_, monLock_);
    // Released before the page is unregistered, because drawing the page takes the same lock.
    hold.unlock();
    KTDiag__unregisterWebUI(static_cast<IKTDiagWebUI*>(this));
    return 0;
}

int Client::connectionActive(Connection*) {
    ZRMutexLock hold(monLock_);
    if (m_monshutdown) return 0;
    // After failed attempts the monitor runs at a retry period; a request shows that the relay is
    // reachable, so the normal delay is restored. Without failures an armed event is left alone,
    // or steady traffic would keep pushing it back.
    if (failedAttempts_ > 0) {
        failedAttempts_ = 0;
        armMonitor(m_tmondelay);
    } else if (!m_monevt) {
        armMonitor(m_tmondelay);
    }
    return 0;
}

int Client::connectionDied(Connection*) {
    ZRMutexLock hold(monLock_);
    // An event already armed keeps its interval, so a failed attempt does not cut the retry period
    // short. This also works during a shutdown, where the last death must bring the monitor back
    // to report the end.
    if (!m_monevt) armMonitor(m_tmondelay);
    return 0;
}

// Counts the connections by state and picks one case. An idle one exists: rest. All alive are
// active and a place is free: start one spare. All places are active: look again after the delay.
// None is alive: start the first place, with a retry period. During a shutdown it only closes and
// waits.
void Client::monitor() {
    Connection* toStart = nullptr;
    bool firstAttempt = false;
    {
        ZRMutexLock hold(monLock_);
        ++runs_;
        if (m_monshutdown && !connsTold_) {
            zrlog__print(kTag, ZRLOG_DEBUG, "MONITOR: Shutting down monitor...\n");
            connsTold_ = true;
            // A connection that dies reports through connectionDied, which takes the lock.
            hold.unlock();
            for (auto& c : conns_) c.shutdown();
            hold.lock();
        }
        int alive = 0, active = 0, idle = 0;
        Connection* dead = nullptr;
        for (auto& c : conns_) {
            int ms = c.getMonitorState(m_tidlethresh);
            if (ms == KTREVHTTPCLCONN_MSTATE_DEAD) {
                if (!dead) dead = &c;
                continue;
            }
            ++alive;
            if (ms == KTREVHTTPCLCONN_MSTATE_ACTIVE)
                ++active;
            else
                ++idle;
        }
        if (m_monshutdown) {
            // Connections that still serve requests keep this from being the end; the waiting
            // thread is woken only when the last one is dead.
            if (alive == 0) {
                m_monshutdowndone = true;
                zrcond__broadcast(monDone_);
                zrlog__print(kTag, ZRLOG_INFO, "MONITOR: Shutdown complete.\n");
            }
            // No death can be missed: a connection becomes DEAD before it calls connectionDied,
            // which waits for this lock. Either the scan above has seen it dead, or the call finds
            // no event and arms a new one.
            removeMonitor();
            return;
        }
        if (alive > 0) {
            failedAttempts_ = 0;
            zrlog__print(kTag, ZRLOG_VERBOSE, "MONITOR: %d/%d connections alive, %d active.\n",
                         alive, KTREVHTTPCL_MAX_CONNECTIONS, active);
            // Less than all active means that at least one long poll is idle and can take the next
            // request.
            if (active < alive) {
                removeMonitor();
                if (idle == 1) ++spurious_;
                zrlog__print(kTag, ZRLOG_VERBOSE,
                             "MONITOR: nothing to do: nactive %d, nalive %d, nspurious %d/%d.\n",
                             active, alive, spurious_, runs_);
                return;
            }
            if (dead) {
                // The event is removed although a connection is starting: it reports by itself
                // when it gets a request or dies. With place 0 busy and place 1 free, place 1 is
                // started and no third one follows until then.
                removeMonitor();
                toStart = dead;
            } else {
                armMonitor(m_tmondelay);
                zrlog__print(kTag, ZRLOG_VERBOSE, "MONITOR: Running again in %dms...\n",
                             m_tmondelay);
                return;
            }
        } else {
            zrlog__print(kTag, ZRLOG_WARNING,
                         "MONITOR: No connections exist: attempting to establish one...\n");
            // The event stays armed between attempts, so the period is set only when it changes.
            // Runs with 0 to 3 failures go at the first period; the run that finds 4 switches to
            // the slow one, and later runs leave it.
            if (failedAttempts_ == 0) {
                armMonitor(retryMs_);
            } else if (failedAttempts_ == 4) {
                zrlog__print(kTag, ZRLOG_WARNING, kSlowRetryText, 4, retryMs_ / 1000,
                             retrySlowMs_ / 1000);
                armMonitor(retrySlowMs_);
            }
            ++failedAttempts_;
            toStart = &conns_[0];
            firstAttempt = true;
        }
    }
    // Must run after the lock is released: a start that fails at once calls connectionDied, which
    // takes monLock_.
    toStart->start();
    zrlog__print(kTag, ZRLOG_VERBOSE,
                 firstAttempt ? "MONITOR: No connection: created new connection (%p).\n"
                              : "MONITOR: created a new connection (%p).\n",
                 (void*)toStart);
}

// Each connection is copied under its own mutex and the monitor's numbers under monLock_, one
// after the other. Every part is consistent in itself, but the whole is not one moment's picture.
void Client::getStats(KTRevHTTPCLStats* out) {
    *out = KTRevHTTPCLStats{};
    for (int i = 0; i < KTREVHTTPCL_MAX_CONNECTIONS; ++i) conns_[i].copyStats(&out->connections[i]);
    ZRMutexLock hold(monLock_);
    out->monitorRuns = runs_;
    out->spuriousRuns = spurious_;
    out->failedAttempts = failedAttempts_;
    out->monitorIntervalMs = m_monevt ? monInterval_ : -1;
}

// ---- diagnostics page ---------------------------------------------------------------------------

const char* const kStateNames[] = {"DEAD", "CONNECTING", "REQ", "RESP"};

// Holds only for this client's own page: render() passes the client itself as the provider to the
// actions below.
Client* clientOf(IKTDiagWebUI* provider) {
    return static_cast<Client*>(provider);
}

std::string pageBase(KTDiagWebData_s* data, IKTDiagWebUI* provider) {
    return std::string(data->diag->getURLBase(data)) + provider->getName();
}

void link(KTDiagWebData_s* data, const std::string& href, const char* label) {
    KTDiagWeb__raw(data, "<a href=\"");
    KTDiagWeb__text(data, href.c_str());
    KTDiagWeb__raw(data, "\">");
    KTDiagWeb__text(data, label);
    KTDiagWeb__raw(data, "</a>");
}

void backToMenu(KTDiagWebData_s* data, IKTDiagWebUI* provider) {
    KTDiagWeb__raw(data, "<p>");
    link(data, pageBase(data, provider) + "?action=menu", "Back to Menu");
    KTDiagWeb__raw(data, "</p>\n");
}

// The urlencoded fields of a POST body (at most 4096 bytes); null when there are none.
KTRPCEnvelope* postedFields(KTDiagWebData_s* data) {
    // One byte more than is read, for the terminating zero.
    char buf[4097];
    int total = 0;
    // A read may give less than asked for, so it is repeated until the input ends, fails or 4096
    // bytes are there. What goes beyond that is not read.
    while (total < 4096) {
        int n = data->request->read(buf + total, 4096 - total);
        if (n <= 0) break;
        total += n;
    }
    buf[total] = '\0';
    KTRPCEnvelope* fields = nullptr;
    KTRPCEnvelope__newFromQueryString(&fields, buf);
    return fields;
}

// Declared early because the action table names it and it walks that same table.
int renderMenu(const KTDiagAction_s*, IKTDiagWebUI* provider, KTDiagWebData_s* data,
               IKTRPCEnvelope*);

// Writes the slots in array order, not by age; slots not used yet show as 0.
void ringText(std::string* out, const int64_t* ring) {
    for (int i = 0; i < KTREVHTTPCL_RING; ++i) {
        if (i) *out += ' ';
        *out += std::to_string(ring[i]);
    }
}

int renderStats(const KTDiagAction_s*, IKTDiagWebUI* provider, KTDiagWebData_s* data,
                IKTRPCEnvelope*) {
    KTRevHTTPCLStats st;
    clientOf(provider)->getStats(&st);
    IKTDiag* d = data->diag;
    KTDiagWeb__raw(data, "<p><b>");
    KTDiagWeb__text(data, "Connection Utilization Stats.:");
    KTDiagWeb__raw(data, "</b></p>\n");
    d->beginTable(data, "Conn. #", "State", "Connects", "NOOP Connects", "# err. conn. aborts",
                  "Xfers cur.", "Xfers tot.", "Xfer time tot. (ms)", "Xfer times (ms)", nullptr);
    for (int i = 0; i < KTREVHTTPCL_MAX_CONNECTIONS; ++i) {
        const auto& c = st.connections[i];
        std::string times;
        ringText(&times, c.transferMs);
        // The mask keeps the index within the four names, whose order has to follow the numbers of
        // the connection states.
        const std::string cells[] = {std::to_string(i),
                                     kStateNames[c.state & 3],
                                     std::to_string(c.connects),
                                     std::to_string(c.noopConnects),
                                     std::to_string(c.aborts),
                                     std::to_string(c.transfersCurrent),
                                     std::to_string(c.transfersTotal),
                                     std::to_string(c.transferMsTotal),
                                     times};
        // The last argument is 1 for the last cell of a row: of the nine cells, the one with k =
        // 8.
        for (size_t k = 0; k < sizeof cells / sizeof cells[0]; ++k)
            d->rowValue(data, cells[k].c_str(), k + 1 == sizeof cells / sizeof cells[0]);
    }
    d->endTable(data);
    KTDiagWeb__raw(data, "<p><b>");
    KTDiagWeb__text(data, "Latency Data:");
    KTDiagWeb__raw(data, "</b></p>\n");
    d->beginTable(data, "Connection #", "Resp. Times (ms)", nullptr);
    for (int i = 0; i < KTREVHTTPCL_MAX_CONNECTIONS; ++i) {
        std::string times;
        ringText(&times, st.connections[i].latencyMs);
        d->rowValue(data, std::to_string(i).c_str(), 0);
        d->rowValue(data, times.c_str(), 1);
    }
    d->endTable(data);
    // Resetting changes state: a form that posts, never a link.
    KTDiagWeb__raw(data, "<form method=\"post\" action=\"");
    KTDiagWeb__text(data, (pageBase(data, provider) + "?action=stats").c_str());
    KTDiagWeb__raw(data,
                   "\"><input type=\"hidden\" name=\"reset\" value=\"true\" />"
                   "<input type=\"submit\" value=\"Reset All Stats\" /></form>\n");
    backToMenu(data, provider);
    return 0;
}

int resetStats(const KTDiagAction_s*, IKTDiagWebUI* provider, KTDiagWebData_s* data,
               IKTRPCEnvelope*) {
    KTRef<KTRPCEnvelope> fields(postedFields(data));
    const char* reset = fields ? fields->getArgument("reset") : nullptr;
    // Any other value, a missing field or an empty body changes nothing.
    if (reset && strcmp(reset, "true") == 0) clientOf(provider)->resetStats();
    return 0;
}

// A whole decimal: not empty and read to its end.
bool wholeNumber(const char* text, int64_t* out) {
    if (!text || !*text) return false;
    // strtoll reports overflow only through errno and does not clear it on success, so an old
    // value would refuse a good number. The end pointer catches the rest: 5x stops at the x, and
    // abc at its first letter.
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

void settingsForm(KTDiagWebData_s* data, IKTDiagWebUI* provider) {
    int delay = 0;
    int64_t thresh = 0;
    // The fields show the values in force, so after a save the form shows what was really applied.
    clientOf(provider)->getTiming(&delay, &thresh);
    KTDiagWeb__raw(data, "<form method=\"post\" action=\"");
    KTDiagWeb__text(data, (pageBase(data, provider) + "?action=settings").c_str());
    KTDiagWeb__raw(data, "\"><table><tr><td>");
    KTDiagWeb__text(data, "Monitor delay (ms):");
    KTDiagWeb__raw(data, "</td><td><input type=\"text\" name=\"mondelay\" value=\"");
    KTDiagWeb__textf(data, "%d", delay);
    KTDiagWeb__raw(data, "\" /></td></tr><tr><td>");
    KTDiagWeb__text(data, "Active-idle threshold (ms):");
    KTDiagWeb__raw(data, "</td><td><input type=\"text\" name=\"idlethresh\" value=\"");
    KTDiagWeb__textf(data, "%lld", (long long)thresh);
    KTDiagWeb__raw(data,
                   "\" /></td></tr></table><input type=\"submit\" value=\"Save\" /> "
                   "<input type=\"reset\" value=\"Cancel\" /></form>\n");
    backToMenu(data, provider);
}

int renderSettings(const KTDiagAction_s*, IKTDiagWebUI* provider, KTDiagWebData_s* data,
                   IKTRPCEnvelope*) {
    settingsForm(data, provider);
    return 0;
}

// Applies posted settings and draws the page itself, so that refusals show above the form.
int applySettings(const KTDiagAction_s* entry, IKTDiagWebUI* provider, KTDiagWebData_s* data,
                  IKTRPCEnvelope*) {
    KTRef<KTRPCEnvelope> fields(postedFields(data));
    Client* client = clientOf(provider);
    int delay = 0;
    int64_t thresh = 0;
    // The current values are the starting point, so a missing or refused field keeps its setting.
    // Posting mondelay=0 and idlethresh=500 changes only the threshold and shows the message about
    // the delay.
    client->getTiming(&delay, &thresh);
    bool badDelay = false, badThresh = false;
    int64_t v = 0;
    if (const char* text = fields ? fields->getArgument("mondelay") : nullptr) {
        // The upper bound comes from the cast to int below; a larger number would not survive it.
        if (wholeNumber(text, &v) && v > 0 && v <= INT32_MAX)
            delay = int(v);
        else
            badDelay = true;
    }
    if (const char* text = fields ? fields->getArgument("idlethresh") : nullptr) {
        if (wholeNumber(text, &v) && v >= 0)
            thresh = v;
        else
            badThresh = true;
    }
    client->setTiming(delay, thresh);
    int rc = data->diag->beginPage(data, provider->getName());
    // A HEAD request gets the start of the page but no content. Its settings, if any were posted,
    // have been applied above.
    if (rc != 0 || data->request->getMethod() == KTHTTP_HEAD) return rc ? rc : ZR_EHANDLED;
    data->diag->beginSection(data, entry->title);
    if (badDelay) KTDiagWeb__raw(data, kBadDelayText);
    if (badThresh) KTDiagWeb__raw(data, kBadThreshText);
    settingsForm(data, provider);
    data->diag->endSection(data);
    data->diag->endPage(data);
    return ZR_EHANDLED;
}

// The first entry must stay the menu, because renderMenu skips it and lists the rest. The entry
// with the null name ends the list.
const KTDiagAction_s kActions[] = {
    {"menu", "Menu", renderMenu, nullptr},
    {"stats", "Stats", renderStats, resetStats},
    {"settings", "Settings", renderSettings, applySettings},
    {nullptr, nullptr, nullptr, nullptr},
};

int renderMenu(const KTDiagAction_s*, IKTDiagWebUI* provider, KTDiagWebData_s* data,
               IKTRPCEnvelope*) {
    KTDiagWeb__raw(data, "<ul>");
    for (const KTDiagAction_s* e = kActions + 1; e->name; ++e) {
        KTDiagWeb__raw(data, "<li>");
        link(data, pageBase(data, provider) + "?action=" + e->name, e->title);
        KTDiagWeb__raw(data, "</li>");
    }
    KTDiagWeb__raw(data, "</ul>\n");
    return 0;
}

int Client::render(KTDiagWebData_s* data) {
    return KTDiag__renderActionPage(kActions, data, this);
}

// The id becomes part of the POST's path, so only letters, digits, _ and - are allowed: a slash,
// space or line break would change the request. An id of exactly KTREVHTTPCL_MAX_REQID characters
// passes, one more is refused, and so is an empty one.
bool validRequestId(const char* text, size_t* length) {
    size_t n = 0;
    for (; text[n]; ++n) {
        char ch = text[n];
        bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                  (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
        if (!ok || n >= KTREVHTTPCL_MAX_REQID) return false;
    }
    *length = n;
    return n > 0;
}

}  // namespace

// Judges an answer from its parts alone, with no connection involved. The order decides between
// several errors: a release with a body but no id is reported as the missing id, not as the body.
// reqId may be null; otherwise it needs KTREVHTTPCL_MAX_REQID + 1 bytes and is written only for a
// valid request.
int KTRevHTTPCL__classifyAnswer(int status, const char* command, const char* requestId, int hasBody,
                                char* reqId) {
    if (status != 200) return KTREVHTTPCL_ANSWER_BAD_STATUS;
    bool release = false;
    if (command) {
        if (strcmp(command, "release") != 0) return KTREVHTTPCL_ANSWER_BAD_COMMAND;
        release = true;
    }
    if (!hasBody) return release ? KTREVHTTPCL_ANSWER_RELEASE : KTREVHTTPCL_ANSWER_EMPTY;
    size_t n = 0;
    if (!requestId || !validRequestId(requestId, &n)) return KTREVHTTPCL_ANSWER_NO_REQID;
    if (release) return KTREVHTTPCL_ANSWER_RELEASE_BODY;
    if (reqId) {
        memcpy(reqId, requestId, n);
        reqId[n] = '\0';
    }
    return KTREVHTTPCL_ANSWER_REQUEST;
}

// Checks the arguments and the URL before anything is created, and leaves *out null on failure. On
// success the monitor is armed already and may run on the loop before this function returns. A
// page that cannot be registered is only logged, as the client works without it.
int KTRevHTTPCL__new(IKTRevHTTPCL** out, const char* url, zrem_s* em, zrtp_s* pool,
                     IKTHTTPServer* server) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!url || !em || !pool || !server) return ZR_EINVAL;
    RelayURL parsed{};
    char path[1024];
    if (ZRHTTP__parseURL(url, &parsed.port, parsed.scheme, sizeof parsed.scheme, parsed.host,
                         sizeof parsed.host, path, sizeof path, nullptr, 0) < 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to create new KTRevHTTPCL: bad server url.\n");
        return ZR_EINVAL;
    }
    // Tested before the copy below, because snprintf would silently cut a longer path and the
    // client would poll the wrong one.
    if (strlen(path) > KTREVHTTPCL_MAX_PATH) {
        zrlog__print(kTag, ZRLOG_ERROR, kPathTooLongText, KTREVHTTPCL_MAX_PATH);
        return ZR_EINVAL;
    }
    // The relay speaks HTTP/1.1 over plain TCP or TLS (whose certificate the client verifies).
    if (strcmp(parsed.scheme, "http") != 0 && strcmp(parsed.scheme, "https") != 0) {
        zrlog__print(kTag, ZRLOG_ERROR,
                     "Failed to create new KTRevHTTPCL: scheme '%s' is not supported.\n",
                     parsed.scheme);
        return ZR_EINVAL;
    }
    snprintf(parsed.path, sizeof parsed.path, "%s", path);
    auto* c = new Client(parsed, em, pool, server);
    int rc = c->init();
    if (rc < 0) {
        // Nothing was started: the client may go at once.
        c->shutdownDoneForFailedInit();
        c->dnref();
        return rc;
    }
    // The page goes with the shutdown: the site's reference must not keep the client alive.
    if (KTDiag__registerWebUI(static_cast<IKTDiagWebUI*>(c)) < 0)
        zrlog__print(kTag, ZRLOG_WARNING, "Diagnostics page REVHTTPCL taken; not registered\n");
    *out = c;
    return 0;
}

int KTRevHTTPCL__getStats(IKTRevHTTPCL* client, KTRevHTTPCLStats* out) {
    void* face = nullptr;
    if (!client || !out || client->getifc(KTTYPE_CID_KTREVHTTPCL, &face) != 0) return ZR_EINVAL;
    // The cast goes through the interface type that getifc answered. Client has several bases, so
    // casting the untyped pointer straight to it could give a wrong address.
    auto* c = static_cast<Client*>(static_cast<IKTRevHTTPCL*>(face));
    c->getStats(out);
    c->dnref();
    return 0;
}

int KTRevHTTPCL__setTiming(IKTRevHTTPCL* client, int monitorDelayMs, int64_t idleThresholdMs) {
    void* face = nullptr;
    // The same limits as on the settings page: a delay of at least 1 ms and a threshold that may
    // be 0. Nothing is changed when either value is refused.
    if (monitorDelayMs <= 0 || idleThresholdMs < 0) return ZR_EINVAL;
    if (!client || client->getifc(KTTYPE_CID_KTREVHTTPCL, &face) != 0) return ZR_EINVAL;
    auto* c = static_cast<Client*>(static_cast<IKTRevHTTPCL*>(face));
    int rc = c->setTiming(monitorDelayMs, idleThresholdMs);
    c->dnref();
    return rc;
}

// A value of 0 restores the default period. Clients that exist already keep the periods they were
// created with.
int KTRevHTTPCL__TEST_setRetryPeriods(int firstMs, int slowMs) {
    if (firstMs < 0 || slowMs < 0) return ZR_EINVAL;
    gRetryMs = firstMs ? firstMs : KTREVHTTPCL_RETRY_MS;
    gRetrySlowMs = slowMs ? slowMs : KTREVHTTPCL_RETRY_SLOW_MS;
    return 0;
}
