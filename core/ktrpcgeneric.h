// ktrpcgeneric: the RPC client object every component uses to call a method of the cloud
//   service or of another node (KTRPCGeneric; log tag "KTRPC"): one object per endpoint URL,
//   reused for successive calls, holding the last call's result map with typed getters and the
//   fault fields errorCode, errorDescription and errorContext.
// Threads: one call at a time per object; components that share one serialise their calls.
// Ownership: KTRPCGeneric__new and the constructors start with one reference. Getters of texts
//   return text borrowed from the result map until the next call; getArgmentIterator,
//   getArgmentMap and getResultMap hand out new references.
// Errors: calls answer 0, -15 (ZR_EFAULT) an RPC-level fault (the fault fields are in the result
//   map; getErrorCode reads the code), -9 (ZR_EBUSY) a call in flight, or the transport's negative
//   code (getErrorCode then answers -1).
// Why -15 (ZR_EFAULT) for any status outside 2xx: a 500 without fault elements, a 404 or a redirect
//   all mean the method did not run, and callers must not read results from them.
#pragma once

#include "core/ktiter.h"
#include "core/ktmap.h"
#include "core/ktsoap.h"

class KTRPCGeneric : public KTObjImpl<IKTSoapComplete> {
  public:
    KTRPCGeneric(IKTURL* url, int async, const char* basic, IKTHTTPConnPool* pool, int flags);
    KTRPCGeneric(const char* url, int async, const char* basic, IKTHTTPConnPool* pool, int flags);

    // Answers -1 (ZR_EUNSPEC) for every id: the object is used directly, never through a face.
    int getifc(unsigned iid, void** out) override;
    int onSoapComplete(KTSoap* soap, const char* method, int status) override;

    int callWithArgs(const char* method, int count, const KTRPCTypedArgument* arguments);
    int invoke(const char* method, int count, const KTRPCTypedArgument* arguments,
               const char* const* pairs);
    // invoke in two halves (see KTSoap::start): start sends the call's request and answers 0 or
    // invoke's transport codes; complete reads its answer into the result map and answers as
    // invoke, -5 (ZR_EBADSTATE) when no call was started. The result map keeps the previous call's
    // values until complete.
    int start(const char* method, int count, const KTRPCTypedArgument* arguments,
              const char* const* pairs);
    int complete();

    const char* getArgmentByName(const char* name);
    int getArgmentInt(const char* name);
    int64_t getArgmentInt64(const char* name);
    IKTIter* getArgmentIterator(const char* name);
    IKTMap* getArgmentMap(const char* name);
    IKTMap* getResultMap();
    int getLastStatus() const { return status_; }
    int getErrorCode();
    void logFault(const char* tag, int level, const char* text);
    // Prints the last fault as an XJError element, its texts XML-escaped. The length,
    // -1 (ZR_EUNSPEC) when the last call did not fail at the RPC level, -12 (ZR_ENOSPC) when it
    // does not fit.
    int formatErrorXML(char* buffer, size_t size, const char* extra);
    int setSoapType(const KTSoapType_s* hints);
    // The reader of the next calls' answers (borrowed until replaced; see KTSoap::setBodyReader).
    void setBodyReader(IKTSoapBodyReader* reader) { bodyReader_ = reader; }
    // Replaces the endpoint (and its KTSoap). 0, or -6 (ZR_EINVAL) without a URL.
    int setURL(IKTURL* url);

  private:
    ~KTRPCGeneric() override;
    KTRef<IKTURL> url_;
    KTRef<KTSoap> soap_;
    KTRef<IKTHTTPConnPool> pool_;
    KTRef<KTMap> result_;
    char* basic_ = nullptr;
    int flags_;
    int status_ = 0;
    bool fault_ = false;
    const KTSoapType_s* hints_ = nullptr;
    IKTSoapBodyReader* bodyReader_ = nullptr;
    char method_[128] = {};  // of the call started last, for the fault's log lines
};

// With the process-wide connection pool (or none, logged). 0, -6 (ZR_EINVAL) without a URL,
// -19 (ZR_ENOMEM).
int KTRPCGeneric__new(IKTURL* url, KTRPCGeneric** out);
// A call with name/value text pairs ending with a null name.
int KTRPCGeneric__call(KTRPCGeneric* rpc, const char* method, ...);
