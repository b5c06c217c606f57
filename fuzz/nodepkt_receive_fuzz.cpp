// Node packet receiver under arbitrary datagrams: every byte a handler is offered lies inside
// the datagram or the inflate buffer, whatever the header claims, and a handler that keeps short
// packets (answers above 0) sees only the bytes that arrived.
#include <cstdint>
#include <vector>

#include "net/ktnodepkt.h"
#include "runtime/zrlog.h"

namespace {

struct Toucher : IKTNodePktHandler {
    unsigned sum = 0;
    void touch(const KTNodePkt_s* p) {
        for (uint32_t i = 0; i < p->payloadLength; i++) sum += p->payload[i];
    }
    int onMessagePacket(void*, KTNodePkt_s* p, KTPKTMessage* m) override {
        touch(p);
        m->dump("FUZZ", 99);
        return 1;
    }
    int onRawPacket(void*, KTNodePkt_s* p) override {
        touch(p);
        return 1;
    }
    int onInvalidPacket(void*, KTNodePkt_s* p, KTPKTMessage*, int reason) override {
        if (p->payload) touch(p);
        KTNodePkt__rejectInvalid(p, reason);
        return 1;  // keep going, so that short packets are delivered too
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zrlog__setLevel(0);
    // An exact-size copy, so that the sanitizer sees any read past the datagram.
    std::vector<uint8_t> datagram(data, data + size);
    zrsockaddr_s from{};
    from.family = ZRSOCKET_FAMILY_IPV4;
    Toucher handler;
    KTNodePkt__receive(&handler, nullptr, datagram.data(), datagram.size(), &from, ZRSOCKADDR_LEN,
                       &from, ZRSOCKADDR_LEN);
    return int(handler.sum & 0);
}
