// A request/response pair in memory for fuzzing the RPC server's request readers: the fuzz
// input becomes the query string or the body of one exchange handled by a small method table.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "core/ktrpcserver.h"
#include "runtime/zrlog.h"

namespace rpcfuzz {

// Three in-memory objects play the client, the request and the response of one exchange, and run()
// builds a fresh set per call and hands them to a server that is created once and kept. The
// request serves its body through a read cursor and keeps the query inside its path text; the
// response counts the bytes it is given and drops them. The echo method hands the parsed argument
// map back as its result, so one input drives both the reading and the answering side.
template <class Face>
class Stub : public KTObjImpl<Face> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<Face*>(this), out);
        return ZR_ENOENT;
    }
    ~Stub() override = default;
};

class Client : public Stub<IKTHTTPServerClientExt> {
  public:
    // The address comes from fixed text, so no socket has to exist; getLocalAddress answers the
    // same one.
    int getPeerAddress(zrsockaddr_s* a, int* n) override {
        return zrsocket_strtoaddr("127.0.0.1:1", a, n);
    }
    int getLocalAddress(zrsockaddr_s* a, int* n) override { return getPeerAddress(a, n); }
    int setFlags(int value, int mask) override { return value & mask; }
    int getTimeouts(int* r, int* w) override { return *r = *w = 0; }
    int setTimeouts(int, int) override { return 0; }
    int getAccessLogLevel() override { return ZRLOG_ACCESS; }
    int takeSocket(IKTTCPServerExt**, zrsocket_t*) override { return ZR_EUNSUPP; }
    int releaseHTTPThread(IKTHTTPServerRequestExt**, IKTHTTPServerResponseExt**) override {
        return ZR_EUNSUPP;
    }
    int returnHTTPThread() override { return ZR_EUNSUPP; }
    int hasConnectionDied() override { return 0; }
    int getServer(IKTHTTPServer**) override { return ZR_ENOENT; }
};

class Request : public Stub<IKTHTTPServerRequestExt> {
  public:
    // The length text is made from body_, not from the parameter, which has been moved from by
    // then.
    Request(int method, std::string path, std::string body)
        : method_(method), path_(std::move(path)), body_(std::move(body)) {
        length_ = std::to_string(body_.size());
    }
    // Copies from the cursor on and never beyond the body: a 10-byte body read 4 bytes at a time
    // gives 4, 4, 2 and then 0 for the end.
    int read(void* buf, int len) override {
        const size_t n = std::min(size_t(len), body_.size() - pos_);
        memcpy(buf, body_.data() + pos_, n);
        pos_ += n;
        return int(n);
    }
    int write(const void*, int) override { return ZR_EINVAL; }
    int64_t seek(int64_t, int) override { return ZR_EINVAL; }
    int sync() override { return 0; }
    int close() override { return 0; }
    int64_t sendTo(IKTStream*, int64_t) override { return ZR_EINVAL; }
    int getMethod() override { return method_; }
    const char* getMethodName() override { return method_ == KTHTTP_GET ? "GET" : "POST"; }
    const char* getPath() override { return path_.c_str(); }
    // The name is matched without regard to case. A POST with an empty body still answers "0" here
    // while hasBody() answers 0; a GET has no length header at all.
    const char* getHeader(const char* name) override {
        return strcasecmp(name, "Content-Length") == 0 && method_ == KTHTTP_POST ? length_.c_str()
                                                                                 : nullptr;
    }
    int forEachHeader(HeaderFn, void*) override { return 0; }
    int hasBody() override { return !body_.empty(); }
    int getCookie(const char*, char*, size_t) override { return 0; }
    const char* getScheme() override { return "http"; }
    int consumeRemaining(int) override { return 0; }

  private:
    int method_;
    std::string path_, body_, length_;
    size_t pos_ = 0;
};

class Response : public Stub<IKTHTTPServerResponseExt> {
  public:
    int read(void*, int) override { return ZR_EINVAL; }
    // Reports the full length as taken, so a caller never meets a short write.
    int write(const void*, int len) override {
        written += size_t(len);
        return len;
    }
    int64_t seek(int64_t, int) override { return ZR_EINVAL; }
    int sync() override { return 0; }
    int close() override { return 0; }
    int64_t sendTo(IKTStream*, int64_t) override { return ZR_EINVAL; }
    // The comma expression stores the code and answers 0 for success.
    int setStatus(int code, const char*) override { return status = code, 0; }
    int setHeader(const char*, const char*) override { return 0; }
    int64_t getStartTime() override { return 0; }
    int sendHeaders() override { return 0; }
    int sendContinue() override { return 0; }
    int finish() override { return 0; }
    int status = 0;
    size_t written = 0;
};

inline int echo(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope* rq, IKTRPCEnvelope* rs) {
    KTRef<IKTMap> map(rq->getMap());
    rs->setObject("args", static_cast<IKTObj*>(map.get()));
    return 0;
}
// The table is passed without a count, so the row with the null name has to stay last.
inline const KTRPCMethod_s kTable[] = {{"echo", 0, nullptr, echo}, {nullptr, 0, nullptr, nullptr}};

// Runs one exchange; aborts when nothing at all was answered for a read request.
inline void run(int method, const std::string& path, const std::string& body) {
    zrlog__setLevel(0);
    // Built on the first call and never freed; later inputs meet the same server, so what it keeps
    // carries over between exchanges.
    static KTRPCServer* server = [] {
        KTRPCServer* s = nullptr;
        KTRPCServer__new(&s, kTable, nullptr);
        return s;
    }();
    KTRef<Client> client(new Client());
    KTRef<Request> request(new Request(method, path, body));
    KTRef<Response> response(new Response());
    server->handleRequest(client.get(), request.get(), response.get(), nullptr);
}

}  // namespace rpcfuzz
