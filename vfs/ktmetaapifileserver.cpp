#include "vfs/ktmetaapifileserver.h"

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

int KTMetaApiFileServer__create(IKTHTTPServerHandler** out, IKTVFS*, IKTVFSProgressTracker*,
                                const char* prefix) {
    if (out) *out = nullptr;
    zrlog__print("FSHTTP", ZRLOG_ERROR, "File server for '%s' is not available in this build\n",
                 prefix ? prefix : "");
    return ZR_ENOTIMPL;
}
