// kthttpstream: a file behind an HTTP URL as a seekable stream (KTHTTPStream; log tags "HTTPST"
//   and "HTTPSTR"): reads are ranged GETs (or one linear GET read along), writes a PUT that
//   waits for "100 Continue" and streams the body, resumed with a Range header at a new offset;
//   and KTZRHTTPReqStrm, one client request shown as a plain stream.
// Threads: pread and pwrite may be shared between threads (a mutex guards the open requests);
//   read, write and seek use the unguarded position and belong to one thread at a time. Every
//   call blocks for the exchange.
// Ownership: KTHTTPStream__new* hand out a stream with one reference; the stream references the
//   pool, the URL and the hook and copies the extra headers. Connections come from the pool and
//   go back to it (without a pool each request opens its own and destroys it).
// Errors: -8 (ZR_EIO) a GET answered other than 200/206/416, or a PUT finished with 400 or more;
//   -16 (ZR_EUNSUPP) a PUT refused at "100-Continue", a write at a new offset to a server that
//   ignores ranges, a seek from the end; -31 (ZR_EWRITE2) every write after a refused PUT;
//   -24 (ZR_EOF) a response cut short; the client's codes for transport failures. A GET answered
//   416 reads as the end.
// Why a write is confirmed only by sync or close: the PUT's status arrives after its last byte.
#pragma once

#include <string>

#include "core/kthttpconnpoolifc.h"
#include "core/ktstream.h"
#include "core/kturl.h"
#include "runtime/zrhttp.h"

// Stream flags.
enum {
    KTHTTPSTREAM_LINEAR = 0x1,       // read with one sequential GET
    KTHTTPSTREAM_RETRY_WRITES = 0x4  // repeat a failed write up to 10 times, backing off
};

// An extra request header; arrays end with a null name.
struct KTHTTPHeader {
    const char* name;
    const char* value;  // null: sent empty
};

// Called for every new request so that its owner can add headers (authorisation, tokens).
class IKTHTTPStreamHook : public IKTObj {
  public:
    virtual int onRequest(ZRHTTPConnection_s* connection, ZRHTTPRequest_s* request,
                          const char* method, const char* path, const char* protocol) = 0;
};

class IKTHTTPStream : public IKTSeekableStream {
  public:
    virtual int getStreamFlags() = 0;
    virtual int setStreamFlags(int flags) = 0;
};

// Answers IKTObj, IKTStream and IKTSeekableStream.
class KTHTTPStream : public KTObjImpl<IKTHTTPStream> {
  public:
    // logMask (may be null): a secret the URL's path carries (a token), shown in log lines as
    // "XXXXXXXXXXXX".
    KTHTTPStream(IKTHTTPConnPool* pool, IKTURL* url, unsigned openFlags, int streamFlags,
                 const KTHTTPHeader* headers, IKTHTTPStreamHook* hook,
                 const char* logMask = nullptr);

    int getifc(unsigned iid, void** out) override;
    int read(void* buf, int len) override;
    int write(const void* buf, int len) override;
    int64_t seek(int64_t offset, int whence) override;
    int sync() override;
    int close() override;
    int64_t sendTo(IKTStream* dst, int64_t size) override;
    int pread(void* buf, int len, int64_t offset) override;
    int pwrite(const void* buf, int len, int64_t offset) override;
    int getStreamFlags() override { return streamFlags_; }
    int setStreamFlags(int flags) override;

  private:
    ~KTHTTPStream() override;
    int getConn(ZRHTTPConnection_s** out);
    void putConn(ZRHTTPConnection_s* c);
    int newRequest(ZRHTTPConnection_s* c, const char* method, ZRHTTPRequest_s** out,
                   bool* hasLength);
    void endRead();
    int syncLocked();
    int pwriteOnce(const void* buf, int len, int64_t offset);
    int preadOnce(void* buf, int len, int64_t offset);

    KTRef<IKTHTTPConnPool> pool_;
    KTRef<IKTURL> url_;
    KTRef<IKTHTTPStreamHook> hook_;
    unsigned openFlags_;
    int streamFlags_;
    int state_ = 0;  // 0x1 the server ignored a Range; 0x100 writing failed for good
    int64_t position_ = 0;
    zrmutex_s* lock_ = nullptr;
    ZRHTTPConnection_s* readConn_ = nullptr;  // guarded by lock_
    ZRHTTPRequest_s* readReq_ = nullptr;
    int64_t readPos_ = 0;
    ZRHTTPConnection_s* writeConn_ = nullptr;
    ZRHTTPRequest_s* writeReq_ = nullptr;
    int64_t writePos_ = 0;
    char** headers_ = nullptr;  // name, value, ..., null
    std::string logPath_;       // the URL's path as log lines show it
};

// logMask as for the constructor.
int KTHTTPStream__new(KTHTTPStream** out, IKTHTTPConnPool* pool, IKTURL* url, unsigned openFlags,
                      int streamFlags, const KTHTTPHeader* headers, const char* logMask = nullptr);
// The URL parse error (-1) or as KTHTTPStream__new.
int KTHTTPStream__newFromString(KTHTTPStream** out, IKTHTTPConnPool* pool, const char* url,
                                unsigned openFlags, int streamFlags, const KTHTTPHeader* headers);
int KTHTTPStream__newWithHook(KTHTTPStream** out, IKTHTTPConnPool* pool, IKTURL* url,
                              unsigned openFlags, int streamFlags, IKTHTTPStreamHook* hook);

// One request of the HTTP client as a stream, made on the stack or inside another object by the
// request's owner: write sends request body, read receives response body. Owns nothing; upref
// and dnref count nothing (answer 1); getifc answers -16 (ZR_EUNSUPP); seek -4 (ZR_ENOTIMPL).
class KTZRHTTPReqStrm : public IKTStream {
  public:
    explicit KTZRHTTPReqStrm(ZRHTTPRequest_s* request) : request_(request) {}
    ~KTZRHTTPReqStrm() override = default;
    int32_t upref() override { return 1; }
    int32_t dnref() override { return 1; }
    int getifc(unsigned, void**) override { return ZR_EUNSUPP; }
    int read(void* buf, int len) override;
    int write(const void* buf, int len) override;
    int64_t seek(int64_t, int) override { return ZR_ENOTIMPL; }
    int sync() override { return 0; }
    int close() override { return 0; }
    int64_t sendTo(IKTStream* dst, int64_t size) override;

  private:
    ZRHTTPRequest_s* request_;
};
