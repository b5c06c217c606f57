// Packet-message decoders under arbitrary bytes: the buffer parser and the stream reader never
// read past the input, a decoded message re-encodes to a fixed point, and the RPC conversion
// and the dump of whatever was decoded stay within bounds.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/ktpktconv.h"
#include "core/ktpktmessage.h"
#include "runtime/zrlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zrlog__setLevel(0);
    std::vector<uint8_t> input(data, data + size);
    int64_t consumed = 0;
    KTRef<KTPKTMessage> m(KTPKTMessage__newFromBytes(input.data(), int64_t(size), 0, &consumed));
    if (!m || consumed < 0 || consumed > int64_t(size)) abort();

    std::vector<uint8_t> once(size_t(m->serialize(nullptr, 0)));
    if (m->serialize(once.data(), int64_t(once.size())) != int64_t(once.size())) abort();
    int64_t again = 0;
    KTRef<KTPKTMessage> m2(
        KTPKTMessage__newFromBytes(once.data(), int64_t(once.size()), 0, &again));
    if (again != int64_t(once.size())) abort();
    std::vector<uint8_t> twice(size_t(m2->serialize(nullptr, 0)));
    m2->serialize(twice.data(), int64_t(twice.size()));
    if (twice != once) abort();

    KTMemStream stream(KTMEMSTREAM_READ, input.data(), int(size), nullptr);
    KTRef<KTPKTMessage> r(KTPKTMessage__new(nullptr));
    if (r->readFrom(&stream, 0) > int64_t(size)) abort();

    unsigned kttype = 0;
    IKTObj* object = nullptr;
    KTPKTConv__toObject(m.get(), nullptr, &kttype, &object);
    KTRef<IKTObj> held(object);
    if (object) {
        KTRef<KTPKTMessage> out(KTPKTMessage__new(nullptr));
        KTPKTConv__fromObject(object, out.get());
    }
    KTMemStream dump(
        KTMEMSTREAM_WRITE | KTMEMSTREAM_GROWABLE | KTMEMSTREAM_OWNBUFFER | KTMEMSTREAM_ALLOCATE,
        nullptr, 1024, nullptr);
    m->dumpTo(&dump);
    return 0;
}
