// ktoauth: OAuth 1.0 request signing (HMAC-SHA1 with the percent-encoding of RFC 5849), the
//   reader of form-encoded token answers, and the plain request helper (makeRequest), for
//   features that talk to an OAuth 1.0 service.
// Threads: the functions keep no state and may run on any thread at once.
// Ownership: the caller owns every buffer; the texts given are only read.
// Errors: -6 (ZR_EINVAL) a null argument or a malformed escape; -12 (ZR_ENOSPC) an output that
//   does not fit (the output is then an empty text, never a cut one); -3 (ZR_ENOENT) a name that
//   is not in the answer; makeRequest answers the HTTP status or the HTTP client's codes.
// Why secrets stay out of the log: the signing key is made of the consumer and token secrets,
//   so its trace line shows "XXXXXXXXXXXX"; answers are logged with secret values masked.
#pragma once

#include <cstddef>
#include <cstdint>

// Signs one request and writes the signed parameter string: for "GET" and "PUT" the path, "?"
// and the parameters (for "GET" the request's path and query; for "PUT" with an extra parameter
// that parameter is left for the body), for any other method (such as "POST") the form body.
// The parameters are the oauth_* set (oauth_token and oauth_verifier also when empty), the extra
// one when both its name and value are non-empty, and oauth_signature last. Token, token secret,
// verifier and the extra parameter may be empty texts (never null). The timestamp is the
// current time; the nonce is nonceOffset plus a number drawn from a generator seeded with it.
// Answers the length written, or -6 (ZR_EINVAL) / -12 (ZR_ENOSPC) as above.
int genSignature(const char* method, int secure, const char* host, int port, const char* path,
                 const char* consumerKey, const char* consumerSecret, const char* token,
                 const char* tokenSecret, const char* verifier, char* out, size_t outSize,
                 const char* extraName, const char* extraValue, int nonceOffset);

// genSignature with the timestamp and nonce texts given (for replaying a signature and for
// checking against other implementations).
int genSignatureWith(const char* method, int secure, const char* host, int port, const char* path,
                     const char* consumerKey, const char* consumerSecret, const char* token,
                     const char* tokenSecret, const char* verifier, char* out, size_t outSize,
                     const char* extraName, const char* extraValue, const char* timestamp,
                     const char* nonce);

// One request over the runtime's HTTP client (a new connection, time-outs of 30 s): "Content-
// Length" and "Content-type: application/x-www-form-urlencoded" with a body (may be null). The
// answer body is read into `answer` (may be null) up to answerSize - 1 bytes and terminated.
// An answer of 500 to 599, 408, or one holding a refresh META element is asked again after
// 500 ms while retries remain (retries 5: six requests at most). Blocks the calling thread.
// Answers the last HTTP status, or the connection's or request's negative error (-6 (ZR_EINVAL)
// also for a null argument or a path the client refuses).
int makeRequest(const char* method, const char* scheme, const char* host, int port,
                const char* path, const char* body, char* answer, size_t answerSize, int retries);

// Copies the percent-decoded value that follows `name` (written with its "=", as
// "oauth_token=") up to the next "&" or the end. The name counts only at the start of the
// answer or right after an "&", so "oauth_token=" never matches inside "xoauth_token=".
// Answers the value's length; -3 (ZR_ENOENT) when absent, -12 (ZR_ENOSPC) when it does not fit,
// -6 (ZR_EINVAL) for a malformed escape (the output is empty on every failure).
int parseToken(char* out, size_t outSize, const char* answer, const char* name);
