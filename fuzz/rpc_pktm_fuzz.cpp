// The RPC server's packet-message body reader under arbitrary bodies.
#include "fuzz/rpc_fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rpcfuzz::run(KTHTTP_POST, "/rpc/pktm/echo",
                 std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
