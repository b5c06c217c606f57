// ktsoap: one RPC call at a time against an RPC endpoint of the cloud service or another node
//   (KTSoap), as a SOAP request whose XML answer the command parser reads, or as a packet
//   message POSTed to the endpoint's "/pktm/" path followed by the method name.
// Threads: one call at a time per object, on the caller's thread, blocking for the exchange;
//   the object has no lock.
// Ownership: KTSoap starts with one reference; it references the URL, the pool and the result
//   map of the call in progress, and owns the connection while a call runs (between calls only
//   when no pool is used) and the request of the call.
// Errors: call answers the HTTP status (2xx and 5xx bodies are parsed into the result map), or
//   -9 (ZR_EBUSY) a call in flight, -6 (ZR_EINVAL) a method or argument name that cannot be an
//   element name, or an answer that does not parse in full (a truncated or malformed document
//   is never taken as complete), -8 (ZR_EIO) the body could not be read, -12 (ZR_ENOSPC) a
//   single XML token past 1 MiB, a packet message past 16 MiB or a path too long, and the
//   transport's codes.
// Why secrets are masked here too: argument dumps go to the log, and "password" and "valtoken"
//   values must show as "XXXXXXXXXXXX" whatever the log sink does.
#pragma once

#include <string>
#include <vector>

#include "core/ktcmdparser.h"
#include "core/kthttpconnpoolifc.h"
#include "core/ktmap.h"
#include "core/ktpktconv.h"
#include "core/kturl.h"
#include "runtime/zrhttp.h"

class KTSoap;

// Completion of an asynchronous call: status as call answers it (the HTTP status, or a
// negative error: -10 (ZR_ENOCONN) the connection failed, -24 (ZR_EOF) the server closed before the
// answer was complete). Runs on the event manager's thread once per started call, after the call
// ended, so it may start the next one.
class IKTSoapComplete : public IKTObj {
  public:
    virtual int onSoapComplete(KTSoap* soap, const char* method, int status) = 0;
};

// Reads a whole SOAP answer of one shape in place of the command parser (blocking calls only).
// readBody gets the complete body of a 2xx answer, the first `length` bytes of *body (the vector
// may be longer), and answers 0 when it took it (it may keep the bytes by swapping *body, and
// then hands back a buffer of its own or an empty one; what it wants the caller to see goes into
// result), -16 (ZR_EUNSUPP) when the body is not of its shape, untouched (the command parser then
// reads the same bytes), or another negative code, which becomes the call's error.
class IKTSoapBodyReader {
  public:
    virtual int readBody(const char* method, std::vector<char>* body, size_t length,
                         KTMap* result) = 0;

  protected:
    ~IKTSoapBodyReader() = default;
};

enum { KTSOAP_EMPTY_SOAPACTION = 0x1 };

class KTSoap : public KTObjImpl<IKTObj>, public KTCommandParserCore {
  public:
    // url text that does not parse leaves the object without an endpoint: every call then
    // answers -6 (ZR_EINVAL). basic: the HTTP Basic credential used after "Basic " (copied; may be
    // null). async non-zero: calls go through callAsync on the manager given to setEventManager,
    // over an asynchronous connection of the object's own (the pool holds blocking ones).
    KTSoap(IKTURL* url, int async, const char* basic, IKTHTTPConnPool* pool, int flags);
    KTSoap(const char* url, int async, const char* basic, IKTHTTPConnPool* pool, int flags);

    int getifc(unsigned iid, void** out) override;
    // One synchronous call: arguments as typed values (count of them) and/or name/value text
    // pairs ending with a null name; the answer goes into `result`.
    // -5 (ZR_EBADSTATE) on an asynchronous object.
    int call(const char* method, KTMap* result, int count, const KTRPCTypedArgument* arguments,
             const char* const* pairs);
    // call in two halves, so that the server may work on a call while its caller does other work:
    // start sends the request and leaves the answer on the connection, which the object keeps;
    // complete reads that answer into `result` and answers as call. start answers 0 or as call
    // (nothing stays in flight after a failure); complete answers -5 (ZR_EBADSTATE) when no call
    // was started. A call started and never completed closes its connection at finish.
    int start(const char* method, int count, const KTRPCTypedArgument* arguments,
              const char* const* pairs);
    int complete(KTMap* result);
    // The event manager of the asynchronous mode; callAsync runs on its owner thread. 0.
    int setEventManager(zrem_s* em);
    // Starts one call on an asynchronous object: the request goes out once connected and
    // `sink` learns the outcome (arguments are copied at once; result and sink are referenced
    // until then). 0 when started; else the error and no completion: -5 (ZR_EBADSTATE) a
    // synchronous object or no manager, -9 (ZR_EBUSY) a call in flight, -6 (ZR_EINVAL) as call, the
    // connect's error.
    int callAsync(const char* method, KTMap* result, int count, const KTRPCTypedArgument* arguments,
                  const char* const* pairs, IKTSoapComplete* sink);
    int setTimeouts(int connectMs, int writeMs, int readMs);
    // printf format with one %s (the method name), or null for the method name itself.
    int setSoapActionFormat(const char* format);
    int setSoapType(const KTSoapType_s* hints);
    int setDataFilter(const KTCommandParserDataFilter_s* filter);
    // The reader of the next blocking calls' 2xx answers (borrowed until replaced; null: none).
    // Such an answer is read whole first: -12 (ZR_ENOSPC) past 16 MiB.
    void setBodyReader(IKTSoapBodyReader* reader) { bodyReader_ = reader; }
    // Ends the call in progress (also run by the destructor). 0.
    int finish();

  private:
    ~KTSoap() override;
    int connect();
    int sendSoap(const KTRPCTypedArgument* arguments, int count, const char* const* pairs);
    int sendPktm(const KTRPCTypedArgument* arguments, int count, const char* const* pairs);
    int writeBody(const char* data, size_t length);
    int asyncRead(int status);
    int readWholeBody(size_t* length);
    int pktRead(int status);
    int asyncComplete(int status);
    void closeRequest();
    int newRequest(const char* path);
    int emitBody(const char* data, size_t length, bool sized);
    int sendPending();
    int readAvailable();
    int endAsyncResponse();
    static int onConnectionEvent(ZRHTTPConnection_s* connection, ZRHTTPRequest_s* request,
                                 int event, void* user);
    static int onRequestEvent(ZRHTTPConnection_s* connection, ZRHTTPRequest_s* request, int event,
                              void* user);

    KTRef<IKTURL> url_;
    KTRef<IKTHTTPConnPool> pool_;
    ZRHTTPConnection_s* connection_ = nullptr;
    ZRHTTPRequest_s* request_ = nullptr;
    int connectMs_ = 30000, readMs_ = 30000, writeMs_ = -1;
    char* basic_ = nullptr;
    char* soapActionFormat_ = nullptr;
    int flags_;
    char method_[128] = {};
    KTRef<KTMap> result_;
    const KTSoapType_s* hints_ = nullptr;
    const KTCommandParserDataFilter_s* filter_ = nullptr;
    IKTSoapBodyReader* bodyReader_ = nullptr;
    bool finishing_ = false;
    bool pktm_ = false;  // the call in progress is a packet message
    // Asynchronous mode.
    bool async_;
    zrem_s* em_ = nullptr;
    KTRef<IKTSoapComplete> sink_;
    bool pending_ = false;  // the request waits for the connection
    std::string body_;      // its body, built at the call
    int status_ = 0;
    int readError_ = 0;
    std::vector<char> rbuf_;  // SOAP answer bytes the parser has not consumed
    size_t rpending_ = 0;
    std::vector<uint8_t> pktBody_;
    // A body read whole for the reader, kept from call to call: a listing's pages are of one
    // size, and a buffer made for each would be cleared and faulted in again every time.
    std::vector<char> whole_;
    size_t logged_ = 0;
};
