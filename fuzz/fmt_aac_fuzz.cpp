// Format parser front over MP4 box trees: see fmtparser_fuzz_harness.h.
#include "fuzz/fmtparser_fuzz_harness.h"
#include "media/ktfmtimpl_aac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qbfuzz_fmtRun(data, size, KTFmtImplFactAac__get());
    return 0;
}
