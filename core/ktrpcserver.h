// ktrpcserver: every RPC endpoint: a handler of the HTTP server over a static method table that
//   reads a request in one of five encodings ("rest", "json", "soap", "xml", "pktm"), applies
//   the argument rules, asks the access-control object, calls the method and writes the
//   response or fault in the request's encoding; the request/response envelopes, the per
//   exchange context, the thread's current context and the access log.
// Threads: any number of exchanges run at once on the HTTP server's threads; the method table
//   is read-only once the server serves, settings are replaced whole (setSettings). The current
//   context is per thread.
// Ownership: the server references its ACL, context object and recorder. Handlers get borrowed
//   context and envelopes for the call; getters named "new reference" hand out references.
// Errors: handlers answer 0, a positive RPC fault code (600 bad argument, 602 unknown method, 606
//   refused, ...), a negative runtime code (faults 607 for -11 (ZR_ETIMEDOUT), else 500), or -25
//   (ZR_EHANDLED) when they answered themselves.
// Trust: access decisions use the real socket peer only, through one admission rule for every
//   endpoint (KTRPC__admit: local or trusted peer, else a valtoken from one ordered list of
//   sources judged by the validator of the shared access settings); "Origin" is echoed only when it
//   is on the allow-list (requests from other origins are refused with 606); "includelog" is
//   honoured only for local peers (pipe or loopback), capped and with secret arguments masked;
//   request bodies are capped (fault 600, HTTP 413); valtokens and passwords never reach the log.
// Layering: it answers exchanges through core/kthttpifc.h only; net/ serves them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/ktfault.h"
#include "core/kthttpifc.h"
#include "core/ktiter.h"
#include "core/ktmap.h"
#include "core/ktobj.h"

class IKTRPCContext;
class IKTRPCEnvelope;
struct KTRPCMethod_s;
struct KTRPCArgument_s;

typedef int (*KTRPCHandler_fn)(const KTRPCMethod_s* method, IKTRPCContext* context,
                               IKTRPCEnvelope* request, IKTRPCEnvelope* response);
typedef int (*KTRPCValidator_fn)(const KTRPCMethod_s* method, const KTRPCArgument_s* argument,
                                 IKTRPCContext* context, IKTRPCEnvelope* request,
                                 const char* value);

enum : uint32_t {
    KTRPCARG_REQUIRED = 0x1,
    KTRPCARG_FROMHEADER = 0x2,  // "valtoken" from "X-XJVALTOKEN", or a cookie of the name
    KTRPCMETHOD_NOACL = 0x1,
};

// Argument lists end with a null name; method tables with a null name.
struct KTRPCArgument_s {
    const char* name;
    const char* defaultValue;
    uint32_t flags;
    KTRPCValidator_fn validator;
};
struct KTRPCMethod_s {
    const char* name;
    uint32_t flags;
    const KTRPCArgument_s* arguments;
    KTRPCHandler_fn handler;
};

// Context flags: input and output forms of one exchange.
enum : uint32_t {
    KTRPC_IN_QUERY = 0x01,
    KTRPC_IN_BODY = 0x02,
    KTRPC_OUT_JSON = 0x04,
    KTRPC_OUT_SOAP = 0x08,
    KTRPC_OUT_XML = 0x10,
    KTRPC_OUT_PKTM = 0x20,
    KTRPC_IN_PKTM = 0x40,
};

enum {
    KTRPC_METHOD_MAX = 63,
    KTRPC_BODY_MAX_DEFAULT = 1024 * 1024,  // RPC arguments are small; files travel elsewhere
    KTRPC_LOG_CAPTURE_MAX_DEFAULT = 256 * 1024,
    KTRPC_VALTOKEN_MAX = 160,  // characters of a valtoken read from a cookie
};

// One request or response: a method name and an ordered map of string and object arguments.
class IKTRPCEnvelope : public IKTMap {
  public:
    // Borrowed string value; null when absent or not a string.
    virtual const char* getArgument(const char* name) = 0;
    // The string value as a number (base 0); -1 (ZR_EUNSPEC) when absent or not a number.
    virtual int getInt(const char* name) = 0;
    virtual int64_t getInt64(const char* name) = 0;
    // "Y-M-D h:m:s" as local time (no daylight saving) in ms since 1970 UTC, else a number;
    // 0 when absent.
    virtual int64_t getDate(const char* name) = 0;
    // New reference, or null.
    virtual IKTObj* getObject(const char* name) = 0;
    // The map references the object. 0 or a map error.
    virtual int setObject(const char* name, IKTObj* object) = 0;
    // Both copied; an existing value is replaced and moves to the end of the order.
    virtual int setString(const char* name, const char* text) = 0;
    virtual int newArgumentIterator(IKTIter** out) = 0;
    virtual int replaceString(const char* name, const char* text) = 0;
    // The argument map with a new reference.
    virtual IKTMap* getMap() = 0;
    virtual const char* getMethodName() = 0;
};

class KTRPCEnvelope : public KTObjImpl<IKTRPCEnvelope> {
  public:
    int getifc(unsigned iid, void** out) override;
    int get(const char* key, unsigned* kttype, void** value) override;
    const char* getString(const char* key) override { return map_->getString(key); }
    int newIterator(IKTIter** out) override { return map_->newIterator(out); }
    const char* getArgument(const char* name) override;
    int getInt(const char* name) override;
    int64_t getInt64(const char* name) override;
    int64_t getDate(const char* name) override;
    IKTObj* getObject(const char* name) override;
    int setObject(const char* name, IKTObj* object) override;
    int setString(const char* name, const char* text) override;
    int newArgumentIterator(IKTIter** out) override { return map_->newIterator(out); }
    int replaceString(const char* name, const char* text) override;
    IKTMap* getMap() override;
    const char* getMethodName() override { return method_; }
    int getTyped(const char* key, unsigned kttype, void** value) {
        return map_->getTyped(key, kttype, value);
    }
    // Cut to 63 characters.
    void setMethodName(const char* name);
    KTMap* argumentMap() { return map_.get(); }

  private:
    friend int KTRPCEnvelope__new(KTRPCEnvelope** out);
    KTRPCEnvelope() = default;
    ~KTRPCEnvelope() override = default;
    char method_[KTRPC_METHOD_MAX + 1] = {0};
    KTRef<KTMap> map_;
};

// 0 and an empty envelope, or -19.
int KTRPCEnvelope__new(KTRPCEnvelope** out);
// Arguments from "a=1&b=2" (values percent-decoded in full, "+" a blank; the raw text kept when
// decoding fails or yields nothing); parts without "=" are skipped.
int KTRPCEnvelope__newFromQueryString(KTRPCEnvelope** out, const char* text);

// Who the caller of an exchange is, as its endpoint read and judged it: filled once, where the
// endpoint admits the caller, and carried with the request (KTVFSContext::caller, an RPC
// exchange's context, the answer's writer) to the code below that needs to know. Pointers are
// borrowed while the exchange lasts.
struct KTRPCCaller {
    IKTHTTPServerClient* client = nullptr;
    IKTHTTPServerRequest* request = nullptr;
    const char* method = nullptr;  // the RPC method's name; null outside an RPC call
    // The valtoken the request names itself (the RPC argument "valtoken" or a token in the URL
    // path), or null: the first source KTRPC__valtoken reads.
    const char* named = nullptr;
    // The admission rule's answer the endpoint acted on (KTRPC_ADMIT_OWNER, KTRPC_ADMIT_USER),
    // or -1 when the endpoint did not ask the rule (a caller then judges for itself).
    int admitted = -1;
    // The real peer is local or in the trusted subnet (KTRPC__admitPeer): it needs no token.
    bool trusted = false;
    // The real peer lies in the subnet of a local interface other than a tunnel (1) or not (0);
    // -1 while nobody asked (an exchange served on the event loop never does).
    int lan = -1;
    // The client's type as it sent it ("X-WVClientType"), or null.
    const char* clientType = nullptr;
    // The user id of the token the validator accepted, 32 lower-case hex digits; "" without one.
    char userId[33] = {0};
    // The subdevice a call speaks for (the RPC argument "subdevid"), or null.
    const char* subdevice = nullptr;
    // The call asked for records without their object fields (a getFile with "allprops" 0): its
    // handler notes it here before the answer is written.
    bool briefRecords = false;
};

class IKTRPCContext : public IKTObj {
  public:
    // Who calls, filled by the server before the call's access check and handler (an access
    // check may add its verdict; a handler notes how its answer is to be written); the answer
    // is written for it. Borrowed for the exchange.
    virtual KTRPCCaller* getCaller() = 0;
    // Borrowed for the exchange.
    virtual IKTHTTPServerRequest* getRequest() = 0;
    virtual IKTHTTPServerClient* getClient() = 0;
    virtual IKTHTTPServerResponse* getResponse() = 0;
    virtual const KTRPCMethod_s* getMethod() = 0;
    // New references; -3 (ZR_ENOENT) while unset.
    virtual int getRequestEnvelope(IKTRPCEnvelope** out) = 0;
    virtual int getResponseEnvelope(IKTRPCEnvelope** out) = 0;
    virtual int getAttribute(const char* name, unsigned* kttype, void** value) = 0;
    virtual int setAttribute(const char* name, unsigned kttype, void* value) = 0;
    // The real socket peer of the connection (never a forwarded-for header).
    virtual int getPeerAddress(zrsockaddr_s* address, int* length) = 0;
    // New reference or null.
    virtual IKTObj* getServerObject() = 0;
    virtual uint32_t getFlags() = 0;
};

class KTRPCContext : public KTObjImpl<IKTRPCContext> {
  public:
    int getifc(unsigned iid, void** out) override;
    IKTHTTPServerRequest* getRequest() override { return request_.get(); }
    IKTHTTPServerClient* getClient() override { return client_.get(); }
    IKTHTTPServerResponse* getResponse() override { return response_.get(); }
    const KTRPCMethod_s* getMethod() override { return method_; }
    int getRequestEnvelope(IKTRPCEnvelope** out) override;
    int getResponseEnvelope(IKTRPCEnvelope** out) override;
    int getAttribute(const char* name, unsigned* kttype, void** value) override;
    int setAttribute(const char* name, unsigned kttype, void* value) override;
    int getPeerAddress(zrsockaddr_s* address, int* length) override;
    IKTObj* getServerObject() override;
    uint32_t getFlags() override { return flags_; }
    KTRPCCaller* getCaller() override { return &caller_; }

  private:
    friend int KTRPCContext__new(KTRPCContext**, IKTHTTPServerClient*, IKTHTTPServerRequest*,
                                 IKTHTTPServerResponse*, IKTRPCEnvelope*, IKTRPCEnvelope*, uint32_t,
                                 IKTObj*);
    friend class KTRPCServer;
    KTRPCContext() = default;
    ~KTRPCContext() override = default;
    KTRef<IKTHTTPServerClient> client_;
    KTRef<IKTHTTPServerRequest> request_;
    KTRef<IKTHTTPServerResponse> response_;
    const KTRPCMethod_s* method_ = nullptr;
    KTRef<IKTRPCEnvelope> requestEnvelope_;
    KTRef<IKTRPCEnvelope> responseEnvelope_;
    KTRef<IKTObj> serverObject_;
    KTRef<KTMap> attributes_;
    uint32_t flags_ = 0;
    KTRPCCaller caller_;
};

int KTRPCContext__new(KTRPCContext** out, IKTHTTPServerClient* client,
                      IKTHTTPServerRequest* request, IKTHTTPServerResponse* response,
                      IKTRPCEnvelope* requestEnvelope, IKTRPCEnvelope* responseEnvelope,
                      uint32_t flags, IKTObj* serverObject);
// The calling thread's current context (a reference is held while set; null clears). 0.
int KTRPCContext__setCurrent(IKTRPCContext* context);
// Makes a context for the calling thread: 0 with a new reference in *out, else a negative code.
typedef int (*KTRPCContext_make_fn)(void* arg, IKTRPCContext** out);
// The calling thread's current context, made when first asked for: the first getCurrent of this
// thread calls make(arg) and keeps what it made as the current context (a failed make leaves
// none). Replaces the current context; setCurrent (null included) drops an unused maker. For a
// caller whose requests mostly run without anyone asking. Requires: arg stays valid until the
// next setCurrent of this thread. 0.
int KTRPCContext__setCurrentMaker(KTRPCContext_make_fn make, void* arg);
// New reference; -3 (ZR_ENOENT) when the thread has none.
int KTRPCContext__getCurrent(IKTRPCContext** out);

// Interface id KTTYPE_IID_IKTRPCACL. check answers 0 to allow.
class IKTRPCACL : public IKTObj {
  public:
    virtual int check(const KTRPCMethod_s* method, IKTRPCContext* context, IKTRPCEnvelope* request,
                      IKTRPCEnvelope* response) = 0;
    // 1 when the exchange's real peer passes without a token by this ACL's rule (local, or on
    // the subnet it trusts), else 0: the server notes it as the caller's `trusted` for every
    // method, checked or not. The default trusts local peers only (KTRPC__isLocalPeer).
    virtual int admitsPeer(IKTRPCContext* context);
    // Never called by the server; implementations answer 0.
    virtual int reserved() { return 0; }
};

// Called just before the handler; a non-zero answer refuses the call (606 when negative).
class IKTRPCWatcher : public IKTObj {
  public:
    virtual int beforeInvoke(const KTRPCMethod_s* method, IKTRPCContext* context,
                             IKTRPCEnvelope* request, IKTRPCEnvelope* response) = 0;
};

// Receives the access record of every dispatched exchange; -25 (ZR_EHANDLED) suppresses the access
// line.
class IKTRPCAccessRecorder : public IKTObj {
  public:
    virtual int record(IKTRPCContext* context, IKTRPCEnvelope* request, IKTRPCEnvelope* response,
                       IKTMap* record) = 0;
};

// The server's settings, filled by the composition root (KTSettings__fillRPCServer reads them
// from the store under the names in core/ktsettings.h); defaults in brackets.
struct KTRPCServerSettings {
    std::vector<std::string> allowedOrigins;  // exact "scheme://host[:port]" texts [none]
    bool includeLogForLocal = true;           // honour "includelog" from local peers [yes]
    int64_t maxBodyBytes = KTRPC_BODY_MAX_DEFAULT;
    int logCaptureMaxBytes = KTRPC_LOG_CAPTURE_MAX_DEFAULT;
};

// The trusted_subnet setting in parsed form; a zero mask trusts nobody (the default).
struct KTRPCSubnet {
    uint32_t address = 0;  // host order, already masked
    uint32_t mask = 0;
};

class IKTRPCServer : public IKTObj {
  public:
    virtual int setContextObject(IKTObj* object) = 0;
    virtual IKTObj* getContextObject() = 0;
    virtual int handleRequest(IKTHTTPServerClientExt* client, IKTHTTPServerRequestExt* request,
                              IKTHTTPServerResponseExt* response, IKTRPCWatcher* watcher) = 0;
    virtual int setAccessRecorder(IKTRPCAccessRecorder* recorder) = 0;
};

class KTRPCServer : public KTObjImpl<IKTRPCServer, IKTHTTPServerHandler> {
  public:
    int getifc(unsigned iid, void** out) override;
    // Every request is let through to handle (access is decided per method).
    int check(IKTHTTPServerClientExt*, IKTHTTPServerRequestExt*) override { return 0; }
    int handle(IKTHTTPServerClientExt* client, IKTHTTPServerRequestExt* request,
               IKTHTTPServerResponseExt* response) override {
        return handleRequest(client, request, response, nullptr);
    }
    int setContextObject(IKTObj* object) override;
    IKTObj* getContextObject() override;
    int handleRequest(IKTHTTPServerClientExt* client, IKTHTTPServerRequestExt* request,
                      IKTHTTPServerResponseExt* response, IKTRPCWatcher* watcher) override;
    int setAccessRecorder(IKTRPCAccessRecorder* recorder) override;
    // Replaces the settings; any thread, also while exchanges run: a property change applies to
    // the exchanges that start after it (one under way may see it from its next step).
    void setSettings(const KTRPCServerSettings& settings);

    // The encoding flags the path selects (the first "/"-terminated segment matching "rest",
    // "json", "soap", "xml" or "pktm"), else `fallback`.
    static uint32_t getEncoding(const char* uri, uint32_t fallback);
    // Argument rules, ACL, watcher and handler for a read request.
    int dispatch(KTRPCContext* context, KTRPCEnvelope* request, IKTRPCWatcher* watcher,
                 const char* valtokenHeader);

  private:
    friend int KTRPCServer__new(KTRPCServer** out, const KTRPCMethod_s* table, IKTRPCACL* acl);
    KTRPCServer() = default;
    ~KTRPCServer() override = default;

    const KTRPCMethod_s* findMethod(const char* name) const;
    int readRequest(KTRPCContext* context, KTRPCEnvelope** out);
    int sendResponse(KTRPCContext* context, IKTRPCEnvelope* response);
    int sendFault(KTRPCContext* context, IKTRPCEnvelope* request, int code, int status,
                  const char* log);
    void logAccess(KTRPCContext* context, IKTRPCEnvelope* request, IKTRPCEnvelope* response,
                   int status, int faultCode, const char* faultText);
    std::shared_ptr<const KTRPCServerSettings> settings() const;

    const KTRPCMethod_s* table_ = nullptr;
    KTRef<IKTRPCACL> acl_;
    KTRef<IKTObj> contextObject_;
    KTRef<IKTRPCAccessRecorder> recorder_;
    std::atomic<std::shared_ptr<const KTRPCServerSettings>> settings_{
        std::make_shared<const KTRPCServerSettings>()};
};

// 0 and a new server over `table` (borrowed; static), with an optional ACL.
int KTRPCServer__new(KTRPCServer** out, const KTRPCMethod_s* table, IKTRPCACL* acl);
// 1 when the connection's real peer is local: a pipe peer (the pipe admits only our own user), or
// a loopback TCP peer whose socket belongs to our uid or root, as the kernel's socket table says.
// A loopback peer of another user, one whose socket is gone, and a null client answer 0. Asks the
// kernel each time (a port is reused by the next connection); may run on the event loop.
int KTRPC__isLocalPeer(IKTHTTPServerClient* client);
// 1 when the connection's real peer lies in the subnet of a local interface (IPv4 on both ends):
// with anyInterface 0 only the interface the connection arrived on counts; interfaces with any
// of excludedFlags (ZRNETIF_*) never do. Else 0, also for a null client. Interfaces are read at
// most once a second; may run on the event loop.
int KTRPC__isLANPeer(IKTHTTPServerClient* client, int anyInterface, int excludedFlags);
// Parses a trusted_subnet text ("a.b.c.d/n", n 1 to 32) into *out. 0 (null or empty: nobody is
// trusted), or -6 (ZR_EINVAL) for a malformed text (logged); *out then trusts nobody.
int KTRPCSubnet__parse(const char* text, KTRPCSubnet* out);
// 1 when an IPv4 peer passed with the full address length lies in the subnet, else 0.
int KTRPC__isTrustedPeer(const zrsockaddr_s* address, int length, const KTRPCSubnet& subnet);

// What the admission rule answers about a caller.
enum {
    KTRPC_ADMIT_OWNER = 0,  // a local or trusted peer, or the device owner's valtoken
    KTRPC_ADMIT_USER = 1,   // a valid valtoken of another user
};

// The access settings every endpoint shares, filled by the composition root.
struct KTRPCAccess {
    // Judges the valtoken of a caller that is neither local nor on the trusted subnet: one of
    // the KTRPC_ADMIT_* answers accepts, a negative answer refuses. Null refuses every such
    // caller. Called on pool threads (it may ask the cloud service); the token may be null.
    int (*validateValtoken)(const char* valtoken, void* context) = nullptr;
    void* validatorContext = nullptr;
    // The parsed trusted_subnet setting: its peers pass as local ones do (zero mask: none).
    KTRPCSubnet trustedSubnet;
};

// Where a valtoken is read from, first found wins: `named` (what the request itself names: the
// RPC argument "valtoken" or a token in the URL path), the header "X-XJVALTOKEN", the cookie
// "valtoken" (copied into `cookie`). Borrowed text, or null when no source has a non-empty one.
const char* KTRPC__valtoken(IKTHTTPServerRequest* request, const char* named,
                            char (&cookie)[KTRPC_VALTOKEN_MAX + 1]);
// 1 when the connection's real peer is local (KTRPC__isLocalPeer) or on access.trustedSubnet,
// else 0. Asks no one but the kernel: may run on the event loop.
int KTRPC__admitPeer(IKTHTTPServerClient* client, const KTRPCAccess& access);
// The one admission rule of every endpoint: KTRPC_ADMIT_OWNER for a local or trusted peer;
// otherwise the valtoken (KTRPC__valtoken's sources, `named` first) judged by the validator:
// KTRPC_ADMIT_OWNER, KTRPC_ADMIT_USER, or -17 (ZR_EACCES) when it is missing or refused (logged
// at the access level with `what`, the token masked). May wait on the validator: pool threads
// only.
int KTRPC__admit(IKTHTTPServerClient* client, IKTHTTPServerRequest* request, const char* named,
                 const KTRPCAccess& access, const char* what);
