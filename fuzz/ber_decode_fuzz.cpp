// BER decoder under arbitrary bytes: it never reads past the input, a decoded tree re-encodes
// to a fixed point, and the SNMP message built from whatever decoded stays within bounds.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/ktasn1.h"
#include "net/ktsnmp.h"
#include "runtime/zrlog.h"

namespace {

std::vector<uint8_t> encode(IKTASN1Converter* c, IKTASN1Object* o) {
    int size = c->calculateSize(o);
    if (size < 0) abort();
    std::vector<uint8_t> out(static_cast<size_t>(size));
    if (c->encode(out.data(), out.size(), o) != size) abort();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zrlog__setLevel(0);
    std::vector<uint8_t> input(data, data + size);
    KTRef<IKTASN1Converter> c;
    if (KTASN1Converter__new(c.put(), KTASN1_RULES_BER) != 0) abort();
    KTRef<IKTASN1Object> tree;
    int consumed = c->decode(tree.put(), input.data(), input.size());
    if (consumed < 0) return 0;
    if (size_t(consumed) > size || !tree) abort();

    std::vector<uint8_t> once = encode(c.get(), tree.get());
    KTRef<IKTASN1Object> again;
    if (c->decode(again.put(), once.data(), once.size()) != int(once.size())) abort();
    if (encode(c.get(), again.get()) != once) abort();

    KTRef<IKTSNMPMessage> message;
    if (KTSNMPMessage__newFromASN1(message.put(), tree.get()) == 0) {
        KTRef<IKTASN1Object> rebuilt;
        if (KTSNMPMessage__getASN1Object(message.get(), rebuilt.put()) == 0) {
            encode(c.get(), rebuilt.get());
        }
    }
    return 0;
}
