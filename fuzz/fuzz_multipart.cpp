// Multipart form-data parser: the input is a body read in pieces whose size comes from the first
// byte; every part is read to its end with a buffer size from the second byte.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/ktmultipart.h"
#include "runtime/zrerror.h"

namespace {

class Source : public KTObjImpl<IKTStream> {
  public:
    Source(const uint8_t* data, size_t size, size_t step) : data_(data), size_(size), step_(step) {}
    int getifc(unsigned, void**) override { return ZR_ENOENT; }
    int read(void* b, int n) override {
        size_t k = std::min({size_t(n), step_, size_ - pos_});
        memcpy(b, data_ + pos_, k);
        pos_ += k;
        return int(k);
    }
    int write(const void*, int) override { return ZR_EUNSUPP; }
    int64_t seek(int64_t, int) override { return ZR_EUNSUPP; }
    int sync() override { return 0; }
    int close() override { return 0; }
    int64_t sendTo(IKTStream*, int64_t) override { return ZR_EUNSUPP; }

  private:
    const uint8_t* data_;
    size_t size_, step_, pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t step = size_t(data[0]) * 97 + 1;
    std::vector<char> buf(size_t(data[1]) * 31 + 1);
    auto* src = new Source(data + 2, size - 2, step);
    IKTMultipartParser* p = nullptr;
    if (KTMultipartParser__new(&p, "XyZ", src) != 0) {
        src->dnref();
        return 0;
    }
    src->dnref();
    for (int parts = 0; parts < 1000; ++parts) {
        IKTMultipartParserPart* part = nullptr;
        if (p->nextPart(&part) != 0) break;
        part->getName();
        part->getFileName();
        part->getHeader("Content-Type");
        int n;
        while ((n = part->read(buf.data(), int(buf.size()))) > 0) {
        }
        part->dnref();
    }
    p->dnref();
    return 0;
}
