// Format parser front over any bytes through the probing front: see fmtparser_fuzz_harness.h.
#include "fuzz/fmtparser_fuzz_harness.h"
#include "media/ktfmtimpl_aac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qbfuzz_fmtRun(data, size, nullptr);
    return 0;
}
