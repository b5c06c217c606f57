// Format parser front over ID3v2 tags: see fmtparser_fuzz_harness.h.
#include "fuzz/fmtparser_fuzz_harness.h"
#include "media/ktfmtimpl_id3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qbfuzz_fmtRun(data, size, KTFmtImplFactId3__get());
    return 0;
}
