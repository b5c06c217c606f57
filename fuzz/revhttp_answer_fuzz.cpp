// The reverse HTTP client's reading of a relay answer: the input is what the relay sends on one
// long poll (status line, headers, body). The head is parsed with the shared codec, the answer
// classified as the client does, and the body of a request answer (framed by length or chunks)
// is served by a real HTTP server as a tunnelled request, read through a stream in pieces whose
// size comes from the first byte; the server's response is discarded.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "net/kthttpserver.h"
#include "net/ktrevhttpcl.h"
#include "runtime/zrerror.h"
#include "runtime/zrhttpcodec.h"
#include "runtime/zrlog.h"

namespace {

// The tunnelled request's stream: the answer's body, then the end once a response was written,
// as the client's connection stream behaves.
class Tunnel : public KTObjImpl<IKTStream> {
  public:
    Tunnel(const std::string& body, size_t step) : body_(body), step_(step) {}
    int getifc(unsigned, void**) override { return ZR_ENOENT; }
    int read(void* b, int n) override {
        if (wrote_ || n <= 0) return 0;
        size_t k = std::min({size_t(n), step_, body_.size() - pos_});
        memcpy(b, body_.data() + pos_, k);
        pos_ += k;
        return int(k);
    }
    int write(const void*, int n) override {
        wrote_ = true;
        return n;
    }
    int64_t seek(int64_t, int) override { return ZR_EUNSUPP; }
    int sync() override { return 0; }
    int close() override { return 0; }
    int64_t sendTo(IKTStream*, int64_t) override { return ZR_EUNSUPP; }

  private:
    const std::string& body_;
    size_t step_, pos_ = 0;
    bool wrote_ = false;
};

class Handler : public KTObjImpl<IKTHTTPServerHandler> {
  public:
    int getifc(unsigned, void**) override { return ZR_ENOENT; }
    int check(IKTHTTPServerClientExt*, IKTHTTPServerRequestExt*) override { return 0; }
    int handle(IKTHTTPServerClientExt*, IKTHTTPServerRequestExt* rq,
               IKTHTTPServerResponseExt* rs) override {
        char buf[1000];
        int n;
        while ((n = rq->read(buf, sizeof buf)) > 0) {
        }
        if (n < 0) return n;
        rs->setHeader("Content-Length", "2");
        rs->write("ok", 2);
        return 0;
    }
};

// The body as the answer frames it; false when it does not frame.
bool readBody(const zrhttp_head_s& head, const char* rest, size_t restLen, std::string* body) {
    int64_t length = -1;
    switch (zrhttp__bodyFraming(&head, 0, &length)) {
        case ZRHTTP_BODY_NONE:
            return true;
        case ZRHTTP_BODY_LENGTH:
            if (length < 0 || uint64_t(length) > restLen) return false;
            body->assign(rest, size_t(length));
            return true;
        case ZRHTTP_BODY_CHUNKED: {
            zrhttp_chunkdecoder_s dec;
            zrhttp__chunkDecoderInit(&dec);
            size_t off = 0;
            for (;;) {
                size_t used = 0;
                const char* data = nullptr;
                size_t dataLen = 0;
                int rc =
                    zrhttp__decodeChunked(&dec, rest + off, restLen - off, &used, &data, &dataLen);
                off += used;
                if (rc == 1) body->append(data, dataLen);
                if (rc == 0) return true;
                if (rc < 0) return false;
            }
        }
        default:  // a relay answer always frames its body
            return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    zrlog__setLevel(0);
    static IKTHTTPServerExt* server = [] {
        IKTHTTPServerExt* s = nullptr;
        KTHTTPServer__new(&s);
        auto* h = new Handler();
        s->registerHandler("/", h);
        h->dnref();
        return s;
    }();
    size_t step = size_t(data[0] % 64) + 1;
    std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);
    zrhttp_head_s head;
    zrhttp__headInit(&head, ZRHTTP_RESPONSE, 4096);
    if (zrhttp__parseHead(&head, answer.data(), answer.size()) != 0) return 0;
    auto field = [&](const char* name) -> std::optional<std::string> {
        size_t n = 0;
        const char* v = zrhttp__field(&head, answer.data(), name, &n);
        if (!v) return std::nullopt;
        return std::string(v, n);
    };
    std::optional<std::string> command = field("X-XJREVHTTP");
    std::optional<std::string> reqId = field("X-XJREVHTTP-REQ");
    std::string body;
    bool framed = readBody(head, answer.data() + head.length, answer.size() - head.length, &body);
    char id[KTREVHTTPCL_MAX_REQID + 1];
    int verdict =
        KTRevHTTPCL__classifyAnswer(head.status, command ? command->c_str() : nullptr,
                                    reqId ? reqId->c_str() : nullptr, framed && !body.empty(), id);
    if (!framed || verdict != KTREVHTTPCL_ANSWER_REQUEST) return 0;
    if (strlen(id) > KTREVHTTPCL_MAX_REQID) __builtin_trap();
    Tunnel tunnel(body, step);
    char first[4096];
    int n = tunnel.read(first, sizeof first);
    IKTTCPServerClient* client = nullptr;
    if (n > 0 && server->createClientFromBuffer(&client, nullptr, ZRSOCKET_INVALID, &tunnel, first,
                                                sizeof first, size_t(n)) == 0)
        client->dnref();
    return 0;
}
