// HTTP request parsing, body decoding and dispatch: the input is a connection's bytes, handed to
// a stream client in pieces whose size comes from the first byte; responses are discarded.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "net/kthttpserver.h"
#include "runtime/zrerror.h"

namespace {

// Hands the input out in bounded pieces, so the server's reader meets a request cut at many
// places. It holds only a pointer into the input, which must outlive it.
class Source : public KTObjImpl<IKTStream> {
  public:
    Source(const uint8_t* data, size_t size, size_t step) : data_(data), size_(size), step_(step) {}
    int getifc(unsigned, void**) override { return ZR_ENOENT; }
    int read(void* b, int n) override {
        // Takes the smallest of the caller's room, the step and what is left: 10 bytes with step 4
        // read as 4, 4, 2, then 0 for the end.
        size_t k = std::min({size_t(n), step_, size_ - pos_});
        memcpy(b, data_ + pos_, k);
        pos_ += k;
        return int(k);
    }
    int write(const void*, int n) override { return n; }
    int64_t seek(int64_t, int) override { return ZR_EUNSUPP; }
    int sync() override { return 0; }
    int close() override { return 0; }
    int64_t sendTo(IKTStream*, int64_t) override { return ZR_EUNSUPP; }

  private:
    const uint8_t* data_;
    size_t size_, step_, pos_ = 0;
};

// Reads the whole body, then answers by the path: sized, chunked or unframed.
class Handler : public KTObjImpl<IKTHTTPServerHandler> {
  public:
    int getifc(unsigned, void**) override { return ZR_ENOENT; }
    int check(IKTHTTPServerClientExt*, IKTHTTPServerRequestExt* rq) override {
        return strstr(rq->getPath(), "deny") ? ZR_EACCES : 0;
    }
    int handle(IKTHTTPServerClientExt*, IKTHTTPServerRequestExt* rq,
               IKTHTTPServerResponseExt* rs) override {
        char buf[1000];
        char cookie[64];
        rq->getCookie("valtoken", cookie, sizeof cookie);
        int n;
        // Drains the body so that its decoding runs to the end or to an error; the bytes
        // themselves are not looked at.
        while ((n = rq->read(buf, sizeof buf)) > 0) {
        }
        if (n < 0) return n;
        const char* p = rq->getPath();
        // The path comes from the input, so one containing both "chunk" and "len" sets both
        // headers. The length 3 matches the bytes written below.
        if (strstr(p, "chunk")) rs->setHeader("Transfer-Encoding", "chunked");
        if (strstr(p, "len")) rs->setHeader("Content-Length", "3");
        rs->write("abc", 3);
        // The error is returned after the body was written, so the server meets a failure with a
        // response already under way.
        return strstr(p, "fail") ? ZR_EIO : 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // Built on the first call and kept for the life of the process, so later inputs skip the setup
    // and share this server.
    static IKTHTTPServerExt* server = [] {
        IKTHTTPServerExt* s = nullptr;
        KTHTTPServer__new(&s);
        auto* h = new Handler();
        s->registerHandler("/", h);
        h->dnref();
        return s;
    }();
    // Gives 1 to 64, as 63 gives 64 and 64 gives 1. A step of 0 would make read() report the end
    // at once.
    size_t step = size_t(data[0] % 64) + 1;
    Source src(data + 1, size - 1, step);
    IKTTCPServerClient* client = nullptr;
    if (server->createClientFromBuffer(&client, nullptr, ZRSOCKET_INVALID, &src, nullptr, 0, 0) ==
        0)
        client->dnref();
    return 0;
}
