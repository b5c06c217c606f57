// The format parser front. The format implementations are not built yet: every request is
// answered "no parser for this type", which the media tasks record as such.
#include "media/ktfmtparser.h"

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

int KTFmtParser__create(IKTStream* source, const char* mimeType, IKTFormatParser** out) {
    if (out) *out = nullptr;
    if (!source || !out) return ZR_EINVAL;
    zrlog__print("KTFMT", ZRLOG_VERBOSE, "[FMT] No format implementation for '%s'\n",
                 mimeType ? mimeType : "(probe)");
    return ZR_EUNSUPP;
}
