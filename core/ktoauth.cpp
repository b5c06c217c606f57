/*
 * Builds OAuth 1.0 signatures, picks single values out of form-encoded answers, and sends HTTP
 * requests with retries. genSignature makes a timestamp and nonce and hands over to
 * genSignatureWith, which encodes, sorts and joins the parameters, signs the resulting base string
 * and writes the signed text through emit. Signing, parseToken and makeRequest do not call one
 * another; a caller links them by sending the signed text and then reading the answer. The order
 * of encoding, sorting and joining matters, because the receiver rebuilds the same base string and
 * compares signatures.
 */
#include "core/ktoauth.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "runtime/zrcodec.h"
#include "runtime/zrcrypto_openssl.h"
#include "runtime/zrerror.h"
#include "runtime/zrhttp.h"
#include "runtime/zrhttputil.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"

namespace {

const char* const kTag = "OAUTHU";
const char* const kMask = "XXXXXXXXXXXX";
// Counted after encoding, so a secret byte that becomes "%XX" uses up three of these.
constexpr size_t kMaxKey = 1023;
constexpr uint32_t kNonceModulus = 9876598;

// Letters, digits, "-", ".", "_" and "~" stay; every other byte becomes "%XX" (upper case).
// Secrets and the key pass through this, so the coder's debug trace is off.
std::string encode(const char* text) {
    return KTURL__encode(text, KTURL_COMPONENT | KTURL_NO_TRACE);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding of a value that may be a secret ('+' is a blank, "%XX" a byte); -6 for a
// malformed escape.
int decode(const char* text, size_t length, std::string* out) {
    for (size_t i = 0; i < length; i++) {
        if (text[i] == '+') {
            *out += ' ';
        } else if (text[i] != '%') {
            *out += text[i];
        } else {
            // Both digits must lie inside `length`, not merely before the terminator: "%41" with
            // length 3 passes (0 + 2 < 3), while "%4" does not. A bad first digit forces lo to -1,
            // so testing lo alone covers both.
            int hi = i + 2 < length ? hexValue(text[i + 1]) : -1;
            int lo = hi >= 0 ? hexValue(text[i + 2]) : -1;
            if (lo < 0) return ZR_EINVAL;
            *out += char(hi * 16 + lo);
            i += 2;
        }
    }
    return 0;
}

using Param = std::pair<std::string, std::string>;

std::string join(const std::vector<Param>& params, const Param* skip) {
    std::string out;
    for (const Param& p : params) {
        // Compared by value, since sorting has moved the pair away from the position where it was
        // added.
        if (skip && p == *skip) continue;
        if (!out.empty()) out += '&';
        out += p.first + '=' + p.second;
    }
    return out;
}

int emit(const std::string& text, char* out, size_t outSize) {
    // The terminator counts too: a text of 10 bytes needs outSize 11. With outSize 0 there is not
    // even room for the empty text, so nothing is written.
    if (text.size() + 1 > outSize) {
        if (outSize) out[0] = '\0';
        zrlog__print(kTag, ZRLOG_WARNING, "genSignature: %u bytes do not fit the %u given",
                     unsigned(text.size() + 1), unsigned(outSize));
        return ZR_ENOSPC;
    }
    memcpy(out, text.c_str(), text.size() + 1);
    return int(text.size());
}

// The answer with the values of secret-named pairs masked, for log lines.
std::string masked(const char* answer) {
    std::string out;
    const char* p = answer;
    while (*p) {
        const char* end = strchr(p, '&');
        size_t n = end ? size_t(end - p) : strlen(p);
        std::string pair(p, n);
        size_t eq = pair.find('=');
        // Only the part before "=" is judged as a name; a pair without "=" is copied unchanged.
        if (eq != std::string::npos && zrlog__isSecretName(pair.c_str(), ptrdiff_t(eq))) {
            pair = pair.substr(0, eq + 1) + kMask;
        }
        out += pair;
        if (!end) break;
        out += '&';
        p = end + 1;
    }
    return out;
}

}  // namespace

int genSignatureWith(const char* method, int secure, const char* host, int port, const char* path,
                     const char* consumerKey, const char* consumerSecret, const char* token,
                     const char* tokenSecret, const char* verifier, char* out, size_t outSize,
                     const char* extraName, const char* extraValue, const char* timestamp,
                     const char* nonce) {
    if (!method || !host || !path || !consumerKey || !consumerSecret || !token || !tokenSecret ||
        !verifier || !out || !extraName || !extraValue || !timestamp || !nonce) {
        return ZR_EINVAL;
    }
    // Values are encoded here, before sorting, because the order is defined on the encoded texts.
    // The fixed names and values hold only characters that encoding leaves alone, so they go in
    // directly.
    std::vector<Param> params = {
        {"oauth_version", "1.0"},
        {"oauth_nonce", encode(nonce)},
        {"oauth_timestamp", encode(timestamp)},
        {"oauth_signature_method", "HMAC-SHA1"},
        {"oauth_consumer_key", encode(consumerKey)},
        {"oauth_token", encode(token)},
        {"oauth_verifier", encode(verifier)},
    };
    Param extra;
    bool hasExtra = *extraName && *extraValue;
    if (hasExtra) {
        // Kept in encoded form so that it equals its entry in params, which is what join compares
        // when a PUT leaves it out.
        extra = {encode(extraName), encode(extraValue)};
        params.push_back(extra);
    }
    // Byte order of the encoded texts; equal pairs keep their order.
    std::stable_sort(params.begin(), params.end());

    bool inQuery = strcmp(method, "GET") == 0 || strcmp(method, "PUT") == 0;
    std::string normalized = join(params, nullptr);

    std::string baseUrl = secure ? "https://" : "http://";
    baseUrl += host;
    if (port != (secure ? 443 : 80)) baseUrl += ":" + std::to_string(port);
    baseUrl += path;
    // The joined parameters are encoded a second time as one text, so a blank in a value is first
    // "%20" and then "%2520" here, and the separators become "%3D" and "%26". Dropping either pass
    // changes the signature.
    std::string base =
        std::string(method) + "&" + encode(baseUrl.c_str()) + "&" + encode(normalized.c_str());
    zrlog__print(kTag, ZRLOG_VERBOSE3, "genSignature: Signature: %s", base.c_str());

    // The "&" stays even when the token secret is empty, as in the first step before any token
    // exists; the key is then the encoded consumer secret followed by "&".
    std::string key = encode(consumerSecret) + "&" + encode(tokenSecret);
    if (key.size() > kMaxKey) key.resize(kMaxKey);
    zrlog__print(kTag, ZRLOG_VERBOSE3, "genSignature: Encoding Key: %s", kMask);

    uint8_t mac[20];
    if (zrcrypto__hmacSha1(key.data(), key.size(), base.data(), base.size(), mac) != 20) {
        return ZR_EUNSPEC;
    }
    // Base64 turns the 20 bytes into 7 groups of 4 characters, 28 in all, which with the
    // terminator fits in 32.
    char signature[32];
    if (zrbase64__encode(mac, sizeof(mac), signature, sizeof(signature), 0) < 0) {
        return ZR_EUNSPEC;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE3, "genSignature: Signature Hash: %s", signature);

    std::string query;
    if (inQuery) query = std::string(path) + "?";
    // The signature already covers the extra parameter through `normalized`, so the body must
    // carry the same name and value or the receiver computes another signature.
    if (strcmp(method, "PUT") == 0 && hasExtra) {
        query += join(params, &extra);  // the extra parameter travels in the body
    } else {
        query += normalized;
    }
    // Added after signing because it is derived from all the others. It is encoded because Base64
    // text may hold "+", "/" and "=".
    query += "&oauth_signature=" + encode(signature);
    zrlog__print(kTag, ZRLOG_VERBOSE3, "genSignature: Query: %s", query.c_str());
    return emit(query, out, outSize);
}

int genSignature(const char* method, int secure, const char* host, int port, const char* path,
                 const char* consumerKey, const char* consumerSecret, const char* token,
                 const char* tokenSecret, const char* verifier, char* out, size_t outSize,
                 const char* extraName, const char* extraValue, int nonceOffset) {
    int64_t seconds = zrtime__getTimeMs() / 1000;
    // Seeded with whole seconds, so calls within one second draw the same number. Callers signing
    // twice in that second need different nonceOffset values to get different nonces.
    std::minstd_rand generator{static_cast<uint32_t>(seconds)};
    char timestamp[24];
    char nonce[24];
    snprintf(timestamp, sizeof(timestamp), "%d", int(seconds));
    snprintf(nonce, sizeof(nonce), "%d", int(nonceOffset + int(generator() % kNonceModulus)));
    return genSignatureWith(method, secure, host, port, path, consumerKey, consumerSecret, token,
                            tokenSecret, verifier, out, outSize, extraName, extraValue, timestamp,
                            nonce);
}

int parseToken(char* out, size_t outSize, const char* answer, const char* name) {
    if (!out || outSize == 0 || !answer || !name || !*name) return ZR_EINVAL;
    out[0] = '\0';
    size_t nameLength = strlen(name);
    const char* found = nullptr;
    // Each round stands at the start of a pair: strchr finds the next "&" and the step past it
    // lands on the name. In "a=1&b=2" the tries are at "a" and then at "b".
    for (const char* p = answer; p; p = strchr(p, '&')) {
        if (*p == '&') p++;
        if (strncmp(p, name, nameLength) == 0) {
            found = p + nameLength;
            break;
        }
    }
    if (!found) {
        zrlog__print(kTag, ZRLOG_WARNING, "parseToken: Couldn't find '%s' in: \"%s\" -- ", name,
                     masked(answer).c_str());
        return ZR_ENOENT;
    }
    const char* end = strchr(found, '&');
    size_t length = end ? size_t(end - found) : strlen(found);
    std::string value;
    if (decode(found, length, &value) != 0) return ZR_EINVAL;
    // The decoded size decides: "%41%42" needs 3 bytes with its terminator, not 7.
    if (value.size() >= outSize) return ZR_ENOSPC;
    memcpy(out, value.c_str(), value.size() + 1);
    zrlog__print(kTag, ZRLOG_VERBOSE3, "parseToken: Found %s%s", name,
                 zrlog__isSecretName(name) ? kMask : out);
    return int(value.size());
}

namespace {
// One exchange; the status or the negative error of the connection or request.
int requestOnce(const char* method, const char* scheme, const char* host, int port,
                const char* path, const char* body, char* answer, size_t answerSize) {
    ZRHTTPConnection_s* connection = nullptr;
    int rc =
        ZRHTTPConnection__new(&connection, scheme, host, uint16_t(port), 0, 30000, 30000, 30000);
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "makeRequest: Error creating connection: \"%d\" -- ", rc);
        return rc;
    }
    ZRHTTPRequest_s* request = nullptr;
    rc = ZRHTTPConnection__newRequest(connection, &request, method, path, "HTTP/1.1");
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "makeRequest: Error creating request: \"%d\" -- ", rc);
        ZRHTTPConnection__destroy(connection);
        return rc;
    }
    // An empty body differs from a null one: it still sends both headers, with length 0, but
    // writes no bytes.
    if (body) {
        char length[24];
        snprintf(length, sizeof length, "%d", int(strlen(body)));
        rc = ZRHTTPRequest__addRequestHeader(request, "Content-Length", length);
        if (rc == 0)
            rc = ZRHTTPRequest__addRequestHeader(request, "Content-type",
                                                 "application/x-www-form-urlencoded");
        if (rc == 0 && *body) {
            int sent = ZRHTTPRequest__writeRequestBody(request, body, strlen(body));
            rc = sent < 0 ? sent : 0;
        }
    }
    // A failure while sending becomes the status, which skips the receive and the body loop but
    // still reaches the cleanup below.
    int status =
        rc == 0 ? ZRHTTPRequest__receiveResponseHeader(request, nullptr, 0, nullptr, 0) : rc;
    if (answer && answerSize > 0) {
        size_t used = 0;
        // One byte stays free for the terminator, so answerSize 100 reads at most 99 bytes. A read
        // error ends the loop like the end of the body does, keeping the bytes so far and the
        // status.
        while (status > 0 && used + 1 < answerSize) {
            int n =
                ZRHTTPRequest__receiveResponseBody(request, answer + used, answerSize - 1 - used);
            if (n <= 0) break;
            used += size_t(n);
        }
        answer[used] = '\0';
    }
    // The request was made from the connection, so it goes first.
    ZRHTTPRequest__destroy(request);
    ZRHTTPConnection__destroy(connection);
    zrlog__print(kTag, ZRLOG_INFO, "makeRequest: Response Code: \"%d\" -- ", status);
    return status;
}
}  // namespace

int makeRequest(const char* method, const char* scheme, const char* host, int port,
                const char* path, const char* body, char* answer, size_t answerSize, int retries) {
    if (!method || !scheme || !host || !path) return ZR_EINVAL;
    for (;;) {
        int status = requestOnce(method, scheme, host, port, path, body, answer, answerSize);
        bool refresh = answer && answerSize > 0 && strstr(answer, "<META HTTP-EQUIV=\"Refresh\"");
        // A refresh page counts whatever its status, even 200. Negative errors fall in neither
        // status test, and without an answer buffer the status alone decides.
        bool again = (status >= 500 && status <= 599) || status == 408 || refresh;
        // The same path and body go out on each round, so a signed request repeats its timestamp
        // and nonce. A negative retries acts like 0.
        if (retries < 1 || !again) return status;
        zrlog__print(kTag, ZRLOG_WARNING, "makeRequest: Retrying...");
        zrtime__sleep(500);
        --retries;
    }
}
