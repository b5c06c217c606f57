/*
 * Checks an HTTP/1.x codec on byte strings held in memory: request and response heads, the
 * keep-alive and body framing decisions drawn from them, chunked bodies in both directions, and
 * the test of a field before it is sent. Most cases are table rows that pair input bytes with an
 * expected result code and values. Two helpers carry them: one parses a head whole and again as a
 * growing prefix, the other drives the chunk decoder with pieces of a chosen size. Both set up
 * fresh codec state on each call, so cases don't affect one another. A parsed head holds offsets
 * rather than text, so reading its parts needs the same bytes that were parsed.
 */
#include "runtime/zrhttpcodec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/zrerror.h"

namespace {

// A span is an offset and a length into the parsed bytes, so `bytes` must be the string that `s`
// came from.
std::string text(const std::string& bytes, zrhttp_span_s s) {
    return bytes.substr(s.offset, s.length);
}

// Parses a whole head at once and again fed one byte at a time; both must agree.
int parse(const std::string& bytes, int kind, zrhttp_head_s* out, size_t max = 8192) {
    // `out` is filled by the whole parse alone; the bytewise parse uses its own head with the same
    // kind and limit.
    zrhttp__headInit(out, kind, max);
    int whole = zrhttp__parseHead(out, bytes.data(), bytes.size());
    zrhttp_head_s split;
    zrhttp__headInit(&split, kind, max);
    int rc = ZR_EAGAIN;
    // Each call passes the buffer from its start with one more byte, not just the new byte. The
    // loop stops at the first answer other than ZR_EAGAIN, so bytes after a finished head are not
    // offered. An incomplete head leaves `rc` at ZR_EAGAIN, which must then be the whole parse's
    // answer too.
    for (size_t n = 1; n <= bytes.size() && rc == ZR_EAGAIN; ++n)
        rc = zrhttp__parseHead(&split, bytes.data(), n);
    EXPECT_EQ(rc, whole) << bytes;
    if (whole == 0) {
        EXPECT_EQ(split.length, out->length);
        EXPECT_EQ(split.flags, out->flags);
    }
    return whole;
}

// Rows tell three refusals apart: ZR_EINVAL for malformed syntax, ZR_EUNSUPP for a well-formed
// version such as 2.0, and ZR_ENOTIMPL for a request transfer coding other than a single chunked.
// A repeated Content-Length passes when the values are equal (2 and 2) and fails when they differ
// (1 and 2).
TEST(ZrHttpCodec, RequestHeadTable) {
    struct {
        const char* head;
        int result;
        int flags;  // checked when the result is 0
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0, 0},
        {"GET / HTTP/1.1\nHost: a\n\n", 0, 0},     // lone LF line ends
        {"\r\n\r\nGET / HTTP/1.0\r\n\r\n", 0, 0},  // empty lines before the request line
        {"GET / HTTP/1.1\r\nHost: a\r\n", ZR_EAGAIN, 0},
        {"GET / HTTP/1.1\r\nContent-Length : 33\r\n\r\n", ZR_EINVAL, 0},
        {"GET / HTTP/1.1\r\nTransfer-Encoding\t: chunked\r\n\r\n", ZR_EINVAL, 0},
        {"GET / HTTP/1.1\r\nX(y): 1\r\n\r\n", ZR_EINVAL, 0},  // not a token
        {"GET / HTTP/1.1\r\n: 1\r\n\r\n", ZR_EINVAL, 0},
        {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", ZR_EINVAL, 0},
        {"GET / HTTP/1.1\r\nA: x\r\n  folded\r\n\r\n", ZR_EINVAL, 0},
        {"GET / HTTP/1.1\r\nA: x\ry\r\n\r\n", ZR_EINVAL, 0},
        {"GET / HTTP/1.1\r\nA: x\x01y\r\n\r\n", ZR_EINVAL, 0},
        {"GET / HTTP/9.9\r\n\r\n", ZR_EUNSUPP, 0},
        {"GET / HTTP/2.0\r\n\r\n", ZR_EUNSUPP, 0},
        {"GET / HTTPS/1.1\r\n\r\n", ZR_EINVAL, 0},
        {"GET / HTTP/1.1 \r\n\r\n", ZR_EINVAL, 0},
        {"GET  / HTTP/1.1\r\n\r\n", ZR_EINVAL, 0},
        {"GET /\r\n\r\n", ZR_EINVAL, 0},
        {" GET / HTTP/1.1\r\n\r\n", ZR_EINVAL, 0},
        {"G\x01T / HTTP/1.1\r\n\r\n", ZR_EINVAL, 0},
        {"GET /a\x7f HTTP/1.1\r\n\r\n", ZR_EINVAL, 0},
        {"POST / HTTP/1.1\r\nContent-Length: 12\r\n\r\n", 0, ZRHTTP_F_LENGTH},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", ZR_EINVAL, 0},
        {"POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", ZR_EINVAL, 0},
        {"POST / HTTP/1.1\r\nContent-Length: \r\n\r\n", ZR_EINVAL, 0},
        {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", ZR_EINVAL, 0},
        {"POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n", 0, ZRHTTP_F_LENGTH},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n", 0, ZRHTTP_F_CHUNKED},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", ZR_ENOTIMPL, 0},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", ZR_ENOTIMPL, 0},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", ZR_ENOTIMPL, 0},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: \r\n\r\n", ZR_EINVAL, 0},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         ZR_ENOTIMPL, 0},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 0,
         ZRHTTP_F_LENGTH | ZRHTTP_F_CHUNKED | ZRHTTP_F_LENGTH_AND_CHUNKED},
        {"GET / HTTP/1.1\r\nConnection: Keep-Alive, Upgrade\r\n\r\n", 0,
         ZRHTTP_F_CONN_KEEPALIVE | ZRHTTP_F_CONN_UPGRADE},
        {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 0, ZRHTTP_F_CONN_CLOSE},
        {"PUT / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", 0, ZRHTTP_F_EXPECT_CONTINUE},
    };
    for (auto& c : cases) {
        zrhttp_head_s h;
        std::string bytes = c.head;
        EXPECT_EQ(parse(bytes, ZRHTTP_REQUEST, &h), c.result) << bytes;
        if (c.result == 0) {
            // Flags are compared as a whole, so a stray extra bit fails as surely as a missing
            // one.
            EXPECT_EQ(h.flags, c.flags) << bytes;
        }
    }
}

TEST(ZrHttpCodec, NulInValueIsBadFraming) {
    // The explicit length is needed because building the string from a plain C string would stop
    // at the NUL and drop the rest of the head.
    std::string bytes("GET / HTTP/1.1\r\nA: x\0y\r\n\r\n", 27);
    zrhttp_head_s h;
    EXPECT_EQ(parse(bytes, ZRHTTP_REQUEST, &h), ZR_EINVAL);
}

TEST(ZrHttpCodec, RequestHeadFieldsAndBodyFollow) {
    std::string bytes =
        "POST /up?x=1 HTTP/1.0\r\nHost: h:8\r\nX-A:  one  \r\nx-a: two\r\n"
        "Content-Length: 4\r\nConnection: keep-alive\r\n\r\nbody";
    zrhttp_head_s h;
    ASSERT_EQ(parse(bytes, ZRHTTP_REQUEST, &h), 0);
    EXPECT_EQ(text(bytes, h.method), "POST");
    EXPECT_EQ(text(bytes, h.target), "/up?x=1");
    // The major version sits above the low byte, so HTTP/1.0 reads as 0x100.
    EXPECT_EQ(h.version, 0x100);
    // Repeats count separately: Host, X-A, x-a, Content-Length and Connection make five.
    EXPECT_EQ(h.fieldCount, 5);
    // `length` covers the blank line that ends the head, so it is also the offset of the first
    // body byte.
    EXPECT_EQ(bytes.substr(h.length), "body");
    size_t n = 0;
    // Names match without regard to case: asking for "X-A" finds the later "x-a: two". The value
    // comes back as a pointer and a length in `n`.
    const char* v = zrhttp__field(&h, bytes.data(), "X-A", &n);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v, n), "two");  // the last of a repeated field
    v = zrhttp__field(&h, bytes.data(), "x-a", &n);
    EXPECT_EQ(zrhttp__field(&h, bytes.data(), "missing", &n), nullptr);
    int64_t len = 0;
    EXPECT_EQ(zrhttp__bodyFraming(&h, 0, &len), ZRHTTP_BODY_LENGTH);
    EXPECT_EQ(len, 4);
    // The explicit Connection: keep-alive decides this, since an HTTP/1.0 request without it
    // answers 0 in the next test.
    EXPECT_EQ(zrhttp__keepAlive(&h), 1);
}

TEST(ZrHttpCodec, KeepAliveAndFramingDecisions) {
    struct {
        const char* head;
        int keepAlive;
        int framing;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", 1, ZRHTTP_BODY_NONE},
        {"GET / HTTP/1.0\r\n\r\n", 0, ZRHTTP_BODY_NONE},
        {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 0, ZRHTTP_BODY_NONE},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 1, ZRHTTP_BODY_CHUNKED},
        // Both framings: chunked wins and the connection closes whatever later fields say.
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n"
         "Connection: keep-alive\r\n\r\n",
         0, ZRHTTP_BODY_CHUNKED},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 0,
         ZRHTTP_BODY_CHUNKED},
    };
    for (auto& c : cases) {
        zrhttp_head_s h;
        // `c.head` becomes a temporary string that is gone after this statement. That is fine here
        // because the two calls below take only the head, not the bytes; reading a span would need
        // a string that lives longer.
        ASSERT_EQ(parse(c.head, ZRHTTP_REQUEST, &h), 0) << c.head;
        EXPECT_EQ(zrhttp__keepAlive(&h), c.keepAlive) << c.head;
        EXPECT_EQ(zrhttp__bodyFraming(&h, 0, nullptr), c.framing) << c.head;
    }
}

// The first two rows share one head and differ only in `requestWasHead`: a reply to HEAD has no
// body in spite of its Content-Length of 5. Unlike in requests, "gzip, chunked" is accepted and
// framed as chunked, while gzip alone runs until the connection closes, as does a reply with
// neither field.
TEST(ZrHttpCodec, ResponseHeadTable) {
    struct {
        const char* head;
        int requestWasHead;
        int result;
        int status;
        const char* reason;
        int framing;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 0, 0, 200, "OK", ZRHTTP_BODY_LENGTH},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 1, 0, 200, "OK", ZRHTTP_BODY_NONE},
        {"HTTP/1.1 204 No Content\r\n\r\n", 0, 0, 204, "No Content", ZRHTTP_BODY_NONE},
        {"HTTP/1.1 304 \r\n\r\n", 0, 0, 304, "", ZRHTTP_BODY_NONE},
        {"HTTP/1.0 200\r\n\r\n", 0, 0, 200, "", ZRHTTP_BODY_UNTIL_CLOSE},
        {"HTTP/1.1 100 Continue\r\n\r\n", 0, 0, 100, "Continue", ZRHTTP_BODY_NONE},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 0, 0, 200, "OK",
         ZRHTTP_BODY_CHUNKED},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", 0, 0, 200, "OK",
         ZRHTTP_BODY_UNTIL_CLOSE},
        {"HTTP/1.1 20 OK\r\n\r\n", 0, ZR_EINVAL, 0, nullptr, 0},
        {"HTTP/1.1 099 OK\r\n\r\n", 0, ZR_EINVAL, 0, nullptr, 0},
        {"HTTP/1.1 2000 OK\r\n\r\n", 0, ZR_EINVAL, 0, nullptr, 0},
        {"HTTP/3.0 200 OK\r\n\r\n", 0, ZR_EUNSUPP, 0, nullptr, 0},
        {"HTTP/1.1 200 O\x01K\r\n\r\n", 0, ZR_EINVAL, 0, nullptr, 0},
        {"ICY 200 OK\r\n\r\n", 0, ZR_EINVAL, 0, nullptr, 0},
    };
    for (auto& c : cases) {
        zrhttp_head_s h;
        std::string bytes = c.head;
        ASSERT_EQ(parse(bytes, ZRHTTP_RESPONSE, &h), c.result) << bytes;
        // Failing rows hold a null `reason`, which must not reach the string comparison below.
        if (c.result != 0) continue;
        EXPECT_EQ(h.status, c.status) << bytes;
        EXPECT_EQ(text(bytes, h.reason), c.reason) << bytes;
        // The length output may be null even when the answer is ZRHTTP_BODY_LENGTH, as in the
        // first row.
        EXPECT_EQ(zrhttp__bodyFraming(&h, c.requestWasHead, nullptr), c.framing) << bytes;
    }
}

TEST(ZrHttpCodec, HeadLimits) {
    zrhttp_head_s h;
    std::string longLine = "GET /" + std::string(200, 'a') + " HTTP/1.1\r\n\r\n";
    EXPECT_EQ(parse(longLine, ZRHTTP_REQUEST, &h, 100), ZR_ENOSPC);
    // The limit is inclusive: a head of 218 bytes passes with a limit of 218.
    EXPECT_EQ(parse(longLine, ZRHTTP_REQUEST, &h, longLine.size()), 0);
    std::string many = "GET / HTTP/1.1\r\n";
    // The `<=` adds ZRHTTP_MAX_FIELDS + 1 fields, one more than the limit.
    for (int i = 0; i <= ZRHTTP_MAX_FIELDS; ++i) many += "A: b\r\n";
    many += "\r\n";
    // The whole parse leaves its failed state in `h`, which the call below uses again without a
    // new init.
    EXPECT_EQ(parse(many, ZRHTTP_REQUEST, &h), ZR_ENOSPC);
    // A failed head stays failed, with its code.
    EXPECT_EQ(zrhttp__parseHead(&h, many.data(), many.size()), ZR_ENOSPC);
}

// Decodes all of `body` fed in pieces of `step` bytes; answers the result and the data.
int decode(const std::string& body, size_t step, std::string* data, size_t* rest) {
    // The decoder keeps its place between calls, as bytes it has used are erased and not shown to
    // it again.
    zrhttp_chunkdecoder_s d;
    zrhttp__chunkDecoderInit(&d);
    std::string pending;
    size_t given = 0;
    data->clear();
    for (;;) {
        // At most one piece is added per round, and rounds go on after the input runs out so that
        // `pending` can drain. `step` must be at least 1, or a non-empty body would never be fully
        // given.
        if (given < body.size()) {
            size_t n = std::min(step, body.size() - given);
            pending += body.substr(given, n);
            given += n;
        }
        size_t used = 0;
        const char* p = nullptr;
        size_t pn = 0;
        int rc = zrhttp__decodeChunked(&d, pending.data(), pending.size(), &used, &p, &pn);
        // A result of 1 hands out a piece of data. It is copied before the erase below, which
        // would spoil a pointer into `pending`.
        if (rc == 1) data->append(p, pn);
        pending.erase(0, used);
        // Leftover bytes are those still in `pending` plus those not yet given, so the sum doesn't
        // depend on `step`. For a body followed by "GET" it is 3 either way.
        if (rc == 0) {
            *rest = pending.size() + (body.size() - given);
            return rc;
        }
        // Wanting more input when none is left means the body was cut short.
        if (rc == ZR_EAGAIN && given == body.size()) return rc;
        if (rc < 0 && rc != ZR_EAGAIN) return rc;
    }
}

TEST(ZrHttpCodec, ChunkedDecodeTable) {
    struct {
        // A std::string lets a row hold a NUL byte or be built from the codec's size limits.
        std::string body;
        int result;
        const char* data;
        size_t rest;  // bytes left after the end
    } cases[] = {
        {"5\r\nhello\r\n0\r\n\r\n", 0, "hello", 0},
        {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\nGET", 0, "hello world", 3},
        {"A;name=value;x\r\n0123456789\r\n0\r\n\r\n", 0, "0123456789", 0},  // extensions
        {"5 ;ext\r\nhello\r\n0\r\n\r\n", 0, "hello", 0},
        {"5\r\nhello\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\nNEXT", 0, "hello", 4},  // trailers
        {"0000005\r\nhello\r\n0\r\n\r\n", 0, "hello", 0},
        {"5\r\nhello\r\n0\r\n", ZR_EAGAIN, "hello", 0},
        {"5\r\nhelloX\r\n0\r\n\r\n", ZR_EINVAL, "hello", 0},  // data overruns its size
        {"5\nhello\r\n0\r\n\r\n", ZR_EINVAL, "", 0},          // lone LF
        {"x\r\n", ZR_EINVAL, "", 0},
        {"\r\n", ZR_EINVAL, "", 0},
        {"-5\r\n", ZR_EINVAL, "", 0},
        {"11111111111111111\r\n", ZR_EINVAL, "", 0},
        {"5;a\x01\r\nhello\r\n0\r\n\r\n", ZR_EINVAL, "", 0},
        {std::string("5;a\0\r\nhello\r\n", 13), ZR_EINVAL, "", 0},
        {"0\r\nBad Name: 1\r\n\r\n", ZR_EINVAL, "", 0},
        {"0\r\n folded\r\n\r\n", ZR_EINVAL, "", 0},
        {"0\r\nA: b\nB: c\r\n\r\n", ZR_EINVAL, "", 0},
        {"1;" + std::string(ZRHTTP_MAX_CHUNK_LINE, 'e') + "\r\n", ZR_EINVAL, "", 0},
        {"0\r\nA: " + std::string(ZRHTTP_MAX_TRAILERS, 'v') + "\r\n\r\n", ZR_EINVAL, "", 0},
    };
    for (auto& c : cases) {
        // Step 1 splits every CRLF and size line across calls, step 3 moves the cuts elsewhere,
        // and the full size gives all in one call.
        for (size_t step : {size_t(1), size_t(3), c.body.size()}) {
            std::string data;
            size_t rest = 0;
            EXPECT_EQ(decode(c.body, step, &data, &rest), c.result) << c.body << " step " << step;
            // `rest` is written only when decoding reaches the end, so it has no meaning for other
            // results.
            if (c.result == 0) {
                EXPECT_EQ(data, c.data) << c.body;
                EXPECT_EQ(rest, c.rest) << c.body;
            }
        }
    }
}

TEST(ZrHttpCodec, ChunkedEncodeRoundTrip) {
    char head[ZRHTTP_CHUNK_HEAD_MAX];
    EXPECT_EQ(std::string(head, zrhttp__chunkHead(0x1a2b, head)), "1a2b\r\n");
    // The largest size takes 16 hex digits and a CRLF, so the head buffer must hold at least 18
    // bytes.
    EXPECT_EQ(std::string(head, zrhttp__chunkHead(UINT64_MAX, head)), "ffffffffffffffff\r\n");
    char small[8];
    // "hello" needs 10 bytes on the wire: one size digit, a CRLF, five data bytes and a CRLF.
    EXPECT_EQ(zrhttp__encodeChunk("hello", 5, small, sizeof small), ZR_ENOSPC);
    // Encoding zero bytes yields the chunk that ends a body, and the data pointer may then be
    // null.
    EXPECT_EQ(zrhttp__encodeChunk(nullptr, 0, small, sizeof small), 5);
    EXPECT_EQ(std::string(small, 5), ZRHTTP_LAST_CHUNK);

    // The fixed seed gives the same sequence on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round) {
        std::string plain, wire;
        int chunks = int(rng() % 6);
        for (int i = 0; i < chunks; ++i) {
            // Pieces have 1 to 300 bytes; an empty one would encode as the last chunk and end the
            // body early.
            std::string piece(1 + rng() % 300, '\0');
            // Any byte value can turn up, CR, LF and NUL included, so the data must be carried by
            // length and not by searching for line ends.
            for (char& ch : piece) ch = char(rng());
            // 32 spare bytes are ample: 300 is 12c in hex, so framing adds at most 3 digits and
            // two CRLFs, 7 bytes.
            std::vector<char> out(piece.size() + 32);
            int n = zrhttp__encodeChunk(piece.data(), piece.size(), out.data(), out.size());
            // This must come before the cast below, which would turn a negative error code into a
            // huge length.
            ASSERT_GT(n, 0);
            wire.append(out.data(), size_t(n));
            plain += piece;
        }
        wire += ZRHTTP_LAST_CHUNK;
        std::string data;
        size_t rest = 0;
        ASSERT_EQ(decode(wire, 1 + rng() % 64, &data, &rest), 0);
        EXPECT_EQ(data, plain);
        EXPECT_EQ(rest, 0u);
    }
}

TEST(ZrHttpCodec, CheckFieldRefusesWhatWouldSplitAHead) {
    EXPECT_EQ(zrhttp__checkField("X-Name", "value\twith tab", -1), 0);
    EXPECT_EQ(zrhttp__checkField("X Name", "v", -1), ZR_EINVAL);
    // Written into a head as it stands, this value would end its own line and start a second
    // field.
    EXPECT_EQ(zrhttp__checkField("X-Name", "a\r\nSet-Cookie: x", -1), ZR_EINVAL);
    // The length 3 takes in the NUL and the byte after it.
    EXPECT_EQ(zrhttp__checkField("X-Name", "a\0b", 3), ZR_EINVAL);
    EXPECT_EQ(zrhttp__checkField("", "v", -1), ZR_EINVAL);
}

}  // namespace
