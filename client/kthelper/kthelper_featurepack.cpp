// kthelper: fetching the feature pack into the private download folder, checking its digest and
// signature, and running it.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "client/kthelper/kthelper.h"
#include "core/ktfork2.h"
#include "runtime/ktfile.h"
#include "runtime/zrcodec.h"
#include "runtime/zrcrypto_openssl.h"
#include "runtime/zrerror.h"
#include "runtime/zrhttp.h"
#include "runtime/zrhttp_ssl.h"
#include "runtime/zrlog.h"

namespace {

const char kTag[] = "ADMRPC";
enum {
    kTimeoutMs = 30000,
    kPackMax = 512 * 1024 * 1024,  // what one installer may weigh; more is refused
    // A longer answer to the signature request is cut off by fetch and counts as no signature.
    kSignatureMax = 16 * 1024,
};

// The parts of one URL, parsed once and used for two requests: the pack's own path and the same
// path with ".sig" added.
struct Endpoint {
    uint16_t port = 0;
    char scheme[16] = "";
    char host[256] = "";
    char path[1024] = "";
};

// One GET of `path` on a connection of its own; the body goes to `sink(data, n)` (answering
// false stops). The status, or a negative code.
template <class Sink>
int fetch(const Endpoint& at, const char* path, int64_t max, Sink sink, int64_t* total) {
    *total = 0;
    ZRHTTPConnection_s* connection = nullptr;
    int rc = ZRHTTPConnection__new(&connection, at.scheme, at.host, at.port, 0, kTimeoutMs,
                                   kTimeoutMs, kTimeoutMs);
    if (rc != 0) return rc;
    ZRHTTPRequest_s* request = nullptr;
    rc = ZRHTTPConnection__newRequest(connection, &request, "GET", path, nullptr);
    if (rc != 0) {
        ZRHTTPConnection__destroy(connection);
        return rc;
    }
    char reason[128] = "";
    int status = ZRHTTPRequest__receiveResponseHeader(request, nullptr, 0, reason, sizeof reason);
    // A redirect such as 302 is not followed: it leaves here as the status before the body is
    // read, so the sink sees no bytes and *total stays 0.
    if (status < 200 || status > 298) {
        ZRHTTPRequest__destroy(request);
        ZRHTTPConnection__destroy(connection);
        return status;
    }
    char buffer[65536];
    int n;
    while ((n = ZRHTTPRequest__receiveResponseBody(request, buffer, sizeof buffer)) > 0) {
        *total += n;
        // The chunk is counted before it is judged, so the sink is not given bytes beyond max. A
        // body over the limit and a sink that gives up both end as ZR_ENOSPC, which replaces the
        // good status below.
        if (*total > max || !sink(buffer, n)) {
            n = ZR_ENOSPC;
            break;
        }
    }
    ZRHTTPRequest__destroy(request);
    ZRHTTPConnection__destroy(connection);
    // An error in the middle of the body outweighs the 2xx header, so that a broken transfer is
    // not taken for a whole one.
    return n < 0 ? n : status;
}

// At most 64 bytes are encoded, so the 128 digits and the terminator fit text; a SHA-256 digest of
// 32 bytes gives 64 digits.
std::string hexOf(const unsigned char* bytes, size_t n) {
    char text[2 * EVP_MAX_MD_SIZE + 1] = "";
    zrhex__encode(bytes, n < EVP_MAX_MD_SIZE ? n : EVP_MAX_MD_SIZE, text, sizeof text);
    return text;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A file only we can reach: a fresh random name in the private download folder, created
// exclusively and never through a link. The descriptor, its path in *path, or a negative code.
int createPrivateFile(const std::string& folder, std::string* path) {
    if (KTFile__mkdirs(folder.c_str(), 0700) != 0) return ZR_EIO;
    // lstat rather than stat, so a link standing in for the folder is refused, as is a folder that
    // another user owns.
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return ZR_EACCES;
    // A folder that was there before may be open to others: 0750 & 077 is 050, so it is narrowed
    // to 0700 before a file goes into it.
    if ((st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) return ZR_EACCES;
    // Twelve random bytes give 24 hex digits; a clash with an existing name fails in the open
    // through O_EXCL and is not tried again.
    unsigned char random[12];
    if (zrcrypto__random(nullptr, random, sizeof random) != 1) return ZR_EUNSPEC;
    *path = folder + "/featurepack." + hexOf(random, sizeof random);
    return KTFile__open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

}  // namespace

// Checks in two steps: the SHA-256 digest only when one is configured, the signature every time,
// so a matching digest alone is not enough. Answers 0, or ZR_EACCES with the reason in *why. The
// signature is taken as raw bytes, without decoding.
int kthelper__verifyFeaturePack(const KTHelperSettings& settings, const std::string& data,
                                const std::string& signature, std::string* why) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &digestLength, EVP_sha256(), nullptr) != 1) {
        *why = "no digest";
        return ZR_EACCES;
    }
    if (!settings.featurepacksha256.empty() &&
        lower(settings.featurepacksha256) != hexOf(digest, digestLength)) {
        *why = "SHA-256 " + hexOf(digest, digestLength) + " is not the configured one";
        return ZR_EACCES;
    }
    FILE* keyFile = fopen(settings.featurepackkey.c_str(), "re");
    EVP_PKEY* key = keyFile ? PEM_read_PUBKEY(keyFile, nullptr, nullptr, nullptr) : nullptr;
    if (keyFile) fclose(keyFile);
    if (key == nullptr) {
        *why = "no public key in " + settings.featurepackkey;
        return ZR_EACCES;
    }
    // Keys that sign a message whole (Ed25519) take no separate digest; the others SHA-256.
    const int type = EVP_PKEY_get_base_id(key);
    const EVP_MD* md = type == EVP_PKEY_ED25519 || type == EVP_PKEY_ED448 ? nullptr : EVP_sha256();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // EVP_DigestVerify answers 1 for a match, 0 for a mismatch and may go below 0 for other
    // errors, so only 1 counts. A failed context or setup skips the check and leaves ok at 0.
    int ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
             EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                              signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                              data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (!ok) {
        *why = "the signature does not hold";
        return ZR_EACCES;
    }
    return 0;
}

// Once the URL is parsed the order is download, signature, check, chmod, run, delete; a failing
// step skips those after it except the delete. Answers 0 only when the run of the pack gave 0.
int kthelper__downloadFeaturePackJob(const KTHelperSettings& settings) {
    zrlog__print(kTag, ZRLOG_INFO, "-> AUTHDL -- Downloading feature set...\n");
    Endpoint at;
    if (ZRHTTP__parseURL(settings.upgradeurl.c_str(), &at.port, at.scheme, sizeof at.scheme,
                         at.host, sizeof at.host, at.path, sizeof at.path, nullptr, 0) != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "-> AUTHDL --    Download failed: %lld\n",
                     static_cast<long long>(ZR_EINVAL));
        return ZR_EINVAL;
    }
    zrlog__print(kTag, ZRLOG_INFO, "-> AUTHDL --    URL: %s://%s:%u%s\n", at.scheme, at.host,
                 unsigned(at.port), at.path);
    if (strcmp(at.scheme, "https") == 0) zrhttp_ssl__init(nullptr, nullptr);

    // The pack is kept in memory as well as in the file: the signature is checked over the
    // bytes that were written, and the file is run only when they hold.
    std::string data, file;
    int fd = -1;
    int64_t total = 0;
    int status = fetch(
        at, at.path, kPackMax,
        [&](const char* bytes, int n) {
            // The file is made at the first chunk, so a refused status or an empty body leaves
            // none behind.
            if (fd < 0) {
                fd = createPrivateFile(settings.cacheFolder, &file);
                if (fd < 0) {
                    zrlog__print(kTag, ZRLOG_ERROR, "-> AUTHDL --    Failed to write to: %s\n",
                                 file.empty() ? settings.cacheFolder.c_str() : file.c_str());
                    return false;
                }
                zrlog__print(kTag, ZRLOG_INFO, "-> AUTHDL --    Downloading to: %s\n",
                             file.c_str());
            }
            data.append(bytes, static_cast<size_t>(n));
            return KTFile__write(fd, bytes, static_cast<size_t>(n)) == n;
        },
        &total);
    zrlog__print(kTag, ZRLOG_INFO, "-> AUTHDL --    Response from server %d [%s]\n", status,
                 status >= 200 && status <= 298 ? "OK" : "refused");
    // Closed before the run: Linux refuses to execute a file that is still open for writing.
    KTFile__close(fd);

    int result = 0;
    // An empty body is a failure even with status 200. The number logged is the negative code if
    // there is one, else the byte count, such as 0 after a 404.
    if (status < 200 || status > 298 || data.empty()) {
        zrlog__print(kTag, ZRLOG_ERROR, "-> AUTHDL --    Download failed: %lld\n",
                     static_cast<long long>(status < 0 ? status : total));
        result = ZR_EIO;
    } else {
        zrlog__print(kTag, ZRLOG_INFO, "-> AUTHDL --    Downloaded %lld bytes.\n",
                     static_cast<long long>(total));
        std::string signature, why;
        int64_t signatureBytes = 0;
        // The signature lies beside the pack on the same host: "/kt/pack.bin" is followed by
        // "/kt/pack.bin.sig".
        std::string signaturePath = std::string(at.path) + ".sig";
        int sigStatus = fetch(
            at, signaturePath.c_str(), kSignatureMax,
            [&](const char* bytes, int n) {
                signature.append(bytes, static_cast<size_t>(n));
                return true;
            },
            &signatureBytes);
        if (sigStatus < 200 || sigStatus > 298) {
            why = "no signature (" + std::to_string(sigStatus) + ")";
            result = ZR_EACCES;
        } else {
            result = kthelper__verifyFeaturePack(settings, data, signature, &why);
        }
        // The file keeps its mode of 0600 until the check has passed; the chmod below is what
        // makes it executable.
        if (result != 0) {
            zrlog__print(kTag, ZRLOG_ERROR,
                         "-> AUTHDL --    Verification failed: %s: nothing run\n", why.c_str());
        } else if (chmod(file.c_str(), 0700) != 0) {
            result = ZR_EACCES;
        } else {
            const char* argv[] = {file.c_str(), settings.installdir.c_str(), nullptr};
            int code = KTFork2__run(KTFORK2_RUN_STDOUT | KTFORK2_RUN_STDERR, argv, nullptr);
            if (code != 0) {
                zrlog__print(kTag, ZRLOG_ERROR, "-> AUTHDL --    Install failure: %d\n", code);
                result = ZR_EUNSPEC;
            } else {
                zrlog__print(kTag, ZRLOG_INFO, "-> AUTHDL --    Install successful\n");
            }
        }
    }
    // Deleted after success and failure alike, so the next job downloads and checks afresh.
    if (!file.empty()) KTFile__unlink(file.c_str());
    return result;
}
