#include "catalogue/ktvfs_fsdbmeta.h"

#include <cstring>

#include "core/ktdht.h"
#include "runtime/zrcodec.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

const char* const kTag = "FSDBMD";

void copyCut(char* out, size_t outSize, const char* text) {
    size_t n = strnlen(text, outSize - 1);
    memcpy(out, text, n);
    out[n] = '\0';
}

}  // namespace

int KTVFSFSDBMetadata__getIDFromPath(const char* path, const char* startId, unsigned flags,
                                     char* out, size_t outSize, char* scratch, size_t scratchSize) {
    if (!path || !out || outSize == 0 || !scratch) return ZR_EINVAL;
    zrlog__print(kTag, ZRLOG_VERBOSE3, "LOOKUP PATH('%s')", path);
    char current[KTVFSFSDB_ID_COLUMN_MAX + 1];
    copyCut(current, sizeof current, startId ? startId : "0");

    char component[KTVFSFSDB_COMPONENT_MAX + 1];
    const char* p = path;
    int index = 0;
    while (*p == '/') ++p;
    while (*p) {
        const char* start = p;
        while (*p && *p != '/') ++p;
        size_t n = size_t(p - start);
        while (*p == '/') ++p;
        if (n == 1 && start[0] == '.') continue;
        if (n > KTVFSFSDB_COMPONENT_MAX) n = KTVFSFSDB_COMPONENT_MAX;
        memcpy(component, start, n);
        component[n] = '\0';
        if (flags & KTVFSFSDB_FLAG_LOWERCASE_IDS) {
            for (size_t i = 0; i < n; ++i) {
                if (component[i] >= 'A' && component[i] <= 'Z') component[i] += 'a' - 'A';
            }
        }
        int rc = KTDHT__formatFileCName(scratch, scratchSize, "0", current, component);
        if (rc < 0) {
            // Callers pass 512 bytes, which always hold the longest name; a smaller scratch is
            // a caller's mistake, answered rather than run with a partial id.
            zrlog__print(kTag, ZRLOG_ERROR, "Failed to serialize CNAME: %d", rc);
            out[0] = '\0';
            return ZR_ENOSPC;
        }
        zrlog__print(kTag, ZRLOG_VERBOSE5, "   -- Path[%2d] CN:  %s", index, scratch);
        char hashed[KTVFSFSDB_ID_SIZE];
        rc = KTDHT__hashCName(scratch, -1, hashed, sizeof hashed, 1);
        if (rc < 0) {
            zrlog__print(kTag, ZRLOG_ERROR, "Failed to serialize CNAME: %d", rc);
            out[0] = '\0';
            return rc;
        }
        copyCut(current, sizeof current, hashed);
        zrlog__print(kTag, ZRLOG_VERBOSE5, "   -- Path[%2d] DHT: %s", index, current);
        ++index;
    }
    copyCut(out, outSize, current);
    return 0;
}

int KTVFSFSDBMetadata__makeOriginID(const char* origin, char* buffer, size_t size) {
    if (!origin || !buffer || size == 0) return ZR_EINVAL;
    char id[KTVFSFSDB_ID_SIZE] = "o.";
    int rc = KTDHT__hashCName(origin, -1, id + 2, sizeof id - 2, 1);
    if (rc < 0) return rc;
    copyCut(buffer, size, id);
    return 0;
}

int KTVFSFSDBMetadata__makeRandomID(char* buffer, size_t size) {
    if (!buffer || size < KTVFSFSDB_RANDOM_ID_LENGTH + 1) return ZR_ENOSPC;
    uint8_t bytes[16];
    if (zruuid__generate(nullptr, bytes) != 0) return ZR_EUNSPEC;
    int n = zrbase64__encode(bytes, sizeof bytes, buffer, size, ZRBASE64_URL | ZRBASE64_NOPAD);
    return n == KTVFSFSDB_RANDOM_ID_LENGTH ? 0 : ZR_EUNSPEC;
}

int KTVFSFSDBMetadata__resourceKind(const char* id) {
    if (!id) return 0;
    if (strncmp(id, KTVFSFSDB_PREFIX_TN, 6) == 0) return 1;
    if (strncmp(id, KTVFSFSDB_PREFIX_PV, 6) == 0) return 2;
    if (strncmp(id, KTVFSFSDB_PREFIX_ST, 6) == 0) return 4;
    return 0;
}
