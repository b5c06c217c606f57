// kthttpfile: the part of a file's GET or HEAD answer that every file-sending handler shares: the
//   entity tag, the conditional request (If-None-Match, If-Modified-Since, If-Unmodified-Since)
//   and one byte range (Range, If-Range) with the length it gives.
// Threads: every call is reentrant and keeps nothing between calls; a response belongs to the
//   thread of its exchange.
// Ownership: the texts of KTHTTPFileConditions are borrowed from the request's headers and valid
//   as long as they are; nothing is allocated.
// Errors: the answers are HTTP statuses, not runtime codes: 0 serve the body, else the status
//   already set on the response (304, 412, 416) with nothing left to send.
// Why the caching headers stay with each handler: their lifetimes are each server's policy (by
//   age of the file, by type of the page), while validators and ranges must read alike on every
//   road a file leaves by.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/kthttpifc.h"

// The request's validators and range; null where the request has no such header.
struct KTHTTPFileConditions {
    const char* noneMatch = nullptr;
    const char* modifiedSince = nullptr;
    const char* unmodifiedSince = nullptr;
    const char* range = nullptr;
    const char* ifRange = nullptr;
};

// The bytes a body sends: from offset, length of them (-1: to the end of a body of unknown size).
struct KTHTTPFileSpan {
    int64_t offset = 0;
    int64_t length = -1;
};

// Fills *out in one pass over the request's headers: the first of each name, names in any case.
void KTHTTPFile__readConditions(IKTHTTPServerRequest* rq, KTHTTPFileConditions* out);

// The entity tag "%llx-%llx" of a modification time (ms) and a size, into buf (cut to room, always
// terminated when room >= 1). Answers the length of the whole tag.
int KTHTTPFile__formatEtag(int64_t mtimeMs, int64_t size, char* buf, size_t room);

// 1 when the If-None-Match value names `etag` as one whole member (quotes and a weak "W/" prefix
// ignored) or is "*"; else 0 (also for a null text).
int KTHTTPFile__etagMatches(const char* headerValue, const char* etag);

// Writes the entity tag of (mtimeMs, size) into etag (room of at least 40) and sets "Etag", then
// answers the conditions: 304 (the status set; no length, no body), 412 (the status and a
// "Content-Length" of 0), or 0 to serve. If-None-Match, when present, alone decides; dates are
// compared in whole seconds and an unreadable one is ignored.
int KTHTTPFile__validate(const KTHTTPFileConditions* c, IKTHTTPServerResponse* rs, int64_t mtimeMs,
                         int64_t size, char* etag, size_t room);

// Chooses the bytes to send of a body of `size` bytes (negative: unknown) into *out and sets the
// "Content-Length" of a known size. A range is honoured on a body of more than 0 bytes when the
// request's If-Range, if any, names `etag` (a strong tag) or the modification time's second: the
// first range of a "bytes=" Range, clamped to the body, answered with the status 206 and
// "Content-Range"; a Range that does not parse is logged under logTag and the whole body served.
// Answers 0 (send *out), or 416 for a range past the end (the status and a "Content-Length" of 0
// set; nothing to send).
int KTHTTPFile__chooseSpan(const KTHTTPFileConditions* c, IKTHTTPServerResponse* rs,
                           const char* etag, int64_t mtimeMs, int64_t size, const char* logTag,
                           KTHTTPFileSpan* out);
