// Format parser front over TIFF directories (the data of EXIF segments): see
// fmtparser_fuzz_harness.h.
#include "fuzz/fmtparser_fuzz_harness.h"
#include "media/ktfmtimpl_exif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qbfuzz_fmtRun(data, size, KTFmtImplFactTiff__get());
    return 0;
}
