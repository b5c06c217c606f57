// The crypto layer over OpenSSL 3's EVP interface.
#include "runtime/zrcrypto_openssl.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

struct zrcrypto_s {
    int openCount = 0;
};

struct zrcrypto_digest_s {
    EVP_MD_CTX* ctx = nullptr;
    const EVP_MD* md = nullptr;
    // 64 bits: a 32-bit count would wrap at 4 GiB and make a large input look empty.
    uint64_t count = 0;
    bool finished = false;
};

namespace {

const char kTag[] = "ZRCRYPT";

// A constant-initialised mutex that is never destroyed: a mutex freed at the last close could
// be freed under a thread that is just opening again.
std::mutex g_lock;
// The shared record lives for the process, so a handle used after its last close points at
// valid memory (and the misuse is caught by the count).
zrcrypto_s g_record;
bool g_recordLive = false;
int g_initCount = 0;

int oneShot(const EVP_MD* md, int size, const void* data, size_t length, void* out, size_t room) {
    if (!out) return size;
    if (room < size_t(size)) return ZR_ENOSPC;
    if (!data && length) return ZR_EINVAL;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    const bool done = EVP_Digest(data ? data : "", length, digest, &n, md, nullptr) == 1;
    if (!done || int(n) != size) return ZR_EUNSPEC;
    memset(out, 0, room);
    memcpy(out, digest, n);
    return size;
}

}  // namespace

int zrcrypto__init(zrcrypto_s** out) {
    if (!out) return ZR_EINVAL;
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_recordLive) {
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                                OPENSSL_INIT_ADD_ALL_DIGESTS,
                            nullptr);
        g_record.openCount = 0;
        g_recordLive = true;
        ++g_initCount;
    }
    ++g_record.openCount;
    *out = &g_record;
    return ZR_OK;
}

int zrcrypto__cleanup(zrcrypto_s* crypto) {
    if (!crypto) return ZR_OK;
    std::lock_guard<std::mutex> hold(g_lock);
    if (crypto != &g_record || !g_recordLive || g_record.openCount <= 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Crypto layer closed more often than opened\n");
        return ZR_EBADSTATE;
    }
    // OpenSSL 3 frees its tables itself at process exit and cannot be started again once
    // stopped, so the last close only retires the record.
    if (--g_record.openCount == 0) g_recordLive = false;
    return ZR_OK;
}

int zrcrypto__random(zrcrypto_s* crypto, void* out, int length) {
    if (!out || length < 0) return ZR_EINVAL;
    return RAND_bytes(static_cast<unsigned char*>(out), length);
}

int zrcrypto__md5(const void* data, size_t length, void* out, size_t room) {
    return oneShot(EVP_md5(), 16, data, length, out, room);
}

int zrcrypto__sha1(const void* data, size_t length, void* out, size_t room) {
    // Callers hash many short texts (a file id per path component, a listing's every entry):
    // the digest's own routines on a context on the stack, where the library's generic digest
    // calls would set a context up through its provider layer on every call, which costs more
    // than hashing a short text.
    if (!out) return 20;
    if (room < 20) return ZR_ENOSPC;
    if (!data && length) return ZR_EINVAL;
    // The library marks these routines deprecated in favour of the generic calls; they stay in
    // its 3.x line and are what the generic calls run underneath.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    SHA_CTX ctx;
    unsigned char digest[SHA_DIGEST_LENGTH];
    const bool done = SHA1_Init(&ctx) == 1 && SHA1_Update(&ctx, data ? data : "", length) == 1 &&
                      SHA1_Final(digest, &ctx) == 1;
#pragma GCC diagnostic pop
    OPENSSL_cleanse(&ctx, sizeof ctx);
    if (!done) return ZR_EUNSPEC;
    memset(out, 0, room);
    memcpy(out, digest, sizeof digest);
    return 20;
}

int zrcrypto__hmacSha1(const void* key, size_t keyLength, const void* data, size_t dataLength,
                       uint8_t out[20]) {
    if (!out || (!key && keyLength) || (!data && dataLength)) return ZR_EINVAL;
    zrlog__print(kTag, ZRLOG_VERBOSE, "HMAC-SHA1ing %d bytes...\n",
                 dataLength > size_t(INT_MAX) ? INT_MAX : int(dataLength));
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t n = 0;
    static const unsigned char kEmpty[1] = {0};
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key ? key : kEmpty, keyLength,
                   data ? static_cast<const unsigned char*>(data) : kEmpty, dataLength, mac,
                   sizeof mac, &n) ||
        n != 20)
        return ZR_EUNSPEC;
    memcpy(out, mac, 20);
    return 20;
}

int zrcrypto__digestNew(zrcrypto_s* crypto, zrcrypto_digest_s** out, const char* name) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    const EVP_MD* md = name ? EVP_get_digestbyname(name) : nullptr;
    if (!md) {
        zrlog__print(kTag, ZRLOG_ERROR, "Unknown digest '%s'\n", name ? name : "(null)");
        return ZR_ENOENT;
    }
    auto* digest = new (std::nothrow) zrcrypto_digest_s;
    if (!digest) return ZR_ENOMEM;
    digest->ctx = EVP_MD_CTX_new();
    if (!digest->ctx) {
        delete digest;
        return ZR_ENOMEM;
    }
    if (EVP_DigestInit_ex(digest->ctx, md, nullptr) != 1) {
        EVP_MD_CTX_free(digest->ctx);
        delete digest;
        zrlog__print(kTag, ZRLOG_ERROR, "Unknown digest '%s'\n", name);
        return ZR_ENOENT;
    }
    digest->md = md;
    zrlog__print(kTag, ZRLOG_DEBUG, "New digest context '%s' -> '%s'\n", name,
                 OBJ_nid2sn(EVP_MD_get_type(md)));
    *out = digest;
    return ZR_OK;
}

int zrcrypto__digestUpdate(zrcrypto_digest_s* digest, const void* data, size_t length) {
    if (!digest || (!data && length)) return ZR_EINVAL;
    if (digest->finished) return ZR_EBADSTATE;
    if (length && EVP_DigestUpdate(digest->ctx, data, length) != 1) return ZR_EUNSPEC;
    digest->count += length;
    if (zrlog__wanted(ZRLOG_DEBUG)) {
        zrlog__print(kTag, ZRLOG_DEBUG, "Digested (%lld/%lld) bytes with '%s'\n",
                     static_cast<long long>(length), static_cast<long long>(digest->count),
                     OBJ_nid2sn(EVP_MD_get_type(digest->md)));
    }
    return ZR_OK;
}

int zrcrypto__digestFinal(zrcrypto_digest_s* digest, void* out, size_t room) {
    if (!digest || !out) return ZR_EINVAL;
    if (digest->finished) return ZR_EBADSTATE;
    if (digest->count == 0) return ZR_EINVAL;
    const int size = EVP_MD_get_size(digest->md);
    if (size <= 0 || room < size_t(size)) return ZR_ENOSPC;
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(digest->ctx, static_cast<unsigned char*>(out), &n) != 1)
        return ZR_EUNSPEC;
    digest->finished = true;
    return int(n);
}

int zrcrypto__digestFree(zrcrypto_digest_s* digest) {
    if (!digest) return ZR_OK;
    EVP_MD_CTX_free(digest->ctx);
    delete digest;
    return ZR_OK;
}

int zrcrypto__TEST_openCount() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_recordLive ? g_record.openCount : 0;
}

int zrcrypto__TEST_initCount() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_initCount;
}
