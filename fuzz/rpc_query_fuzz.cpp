// The RPC server's query-string reader under arbitrary query text.
#include "fuzz/rpc_fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string query(reinterpret_cast<const char*>(data), size);
    if (query.find('\0') != std::string::npos) return 0;  // a request line holds no NUL
    rpcfuzz::run(KTHTTP_GET, "/rpc/json/echo?" + query, "");
    rpcfuzz::run(KTHTTP_GET, "/rpc/rest/x?" + query, "");
    return 0;
}
