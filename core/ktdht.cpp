#include "core/ktdht.h"

#include <cstdio>
#include <cstring>

#include "runtime/zrcodec.h"
#include "runtime/zrcrypto_openssl.h"
#include "runtime/zrerror.h"

namespace {
const size_t kHashedIdRoom = 32;
}

int KTDHT__formatFileCName(char* buffer, size_t size, const char* spaceHash, const char* parentHash,
                           const char* name) {
    if (!name) name = "";
    size_t needed = strlen(name) + 6;
    if (spaceHash) needed += strlen(spaceHash) + 2;
    if (parentHash) needed += strlen(parentHash) + 2;
    if (!buffer) return int(needed);
    if (size < needed) return ZR_ENOSPC;
    if (spaceHash && parentHash)
        return snprintf(buffer, size, "%s:[%s][%s]%s", "FILE", spaceHash, parentHash, name);
    if (spaceHash || parentHash)
        return snprintf(buffer, size, "%s:[%s]%s", "FILE", spaceHash ? spaceHash : parentHash,
                        name);
    return snprintf(buffer, size, "%s:%s", "FILE", name);
}

int KTDHT__hashCName(const char* text, ptrdiff_t length, char* buffer, size_t size, int unpadded) {
    if (!buffer) return int(kHashedIdRoom);
    if (size < kHashedIdRoom) return ZR_ENOSPC;
    memset(buffer, 0, size);
    if (!text) text = "";
    size_t n = length < 0 ? strlen(text) : size_t(length);
    unsigned char digest[20];
    if (zrcrypto__sha1(text, n, digest, sizeof digest) != 20) return ZR_EUNSPEC;
    int flags = ZRBASE64_URL | (unpadded ? ZRBASE64_NOPAD : 0);
    if (zrbase64__encode(digest, sizeof digest, buffer, size, flags) < 0) return ZR_EUNSPEC;
    return int(kHashedIdRoom);
}
