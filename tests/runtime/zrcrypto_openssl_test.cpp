// Digests and HMAC are checked against python3's hashlib and hmac run as a child process, and
// one digest against the openssl command, on random data.
#include "runtime/zrcrypto_openssl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/zrerror.h"
#include "tests/support/testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

using qbtest::runChild;
using qbtest::toHex;

// The key feeds HMAC alone; the data is hashed by each digest under test and also serves as the
// HMAC message.
struct Sample {
    Bytes key, data;
};

// The fixed seed gives the same 150 samples on each run, so a failure can be repeated. Samples 0,
// 1 and 2 get exactly 0, 1 and 2 data bytes, which guarantees the empty case; the rest get 0 to
// 2999. Keys run from 0 to 99 bytes.
std::vector<Sample> randomSamples() {
    std::mt19937 rng(124);
    std::vector<Sample> out;
    for (int i = 0; i < 150; ++i) {
        // Keys longer than the 64-byte block take HMAC's hashed-key path.
        Sample s{Bytes(rng() % 100), Bytes(i < 3 ? size_t(i) : rng() % 3000)};
        for (auto& c : s.key) c = uint8_t(rng());
        for (auto& c : s.data) c = uint8_t(rng());
        out.push_back(s);
    }
    return out;
}

// Returns the digest as hex, or the code from the final call as decimal text when that is not
// positive. A failure then shows up as a readable mismatch in the caller's comparison.
std::string streamDigest(const char* name, const Bytes& data) {
    zrcrypto_digest_s* d = nullptr;
    EXPECT_EQ(zrcrypto__digestNew(nullptr, &d, name), 0);
    // Uneven pieces, so that the streaming path is what is checked.
    for (size_t pos = 0; pos < data.size();) {
        // Pieces are 1 to 97 bytes long and start at uneven offsets: positions 0, 1, 3 and 7 take
        // 1, 2, 4 and 8 bytes, and position 127 takes 1 + 30 = 31. The minimum trims the last
        // piece to what is left.
        size_t n = std::min<size_t>(data.size() - pos, 1 + pos % 97);
        EXPECT_EQ(zrcrypto__digestUpdate(d, data.data() + pos, n), 0);
        pos += n;
    }
    // 64 bytes is the size of a SHA-512 digest, the longest one asked for here.
    uint8_t out[64];
    int n = zrcrypto__digestFinal(d, out, sizeof out);
    zrcrypto__digestFree(d);
    return n > 0 ? toHex(out, size_t(n)) : std::to_string(n);
}

TEST(ZrCrypto, DigestsAndHmacMatchPython) {
    zrcrypto_s* crypto = nullptr;
    ASSERT_EQ(zrcrypto__init(&crypto), 0);
    auto samples = randomSamples();
    std::string input;
    // One line per sample: key hex, one space, data hex. An empty key or empty data leaves its
    // side of the space blank, which is why the script strips just the newline and splits on a
    // single space: it still gets two fields.
    for (const auto& s : samples)
        input +=
            toHex(s.key.data(), s.key.size()) + " " + toHex(s.data.data(), s.data.size()) + "\n";
    std::istringstream out(
        runChild({"python3", "-c",
                  "import sys, hashlib, hmac\n"
                  "for l in sys.stdin:\n"
                  "    k, d = (bytes.fromhex(x) for x in l.rstrip('\\n').split(' '))\n"
                  "    print(hashlib.md5(d).hexdigest(), hashlib.sha1(d).hexdigest(),"
                  " hmac.new(k, d, 'sha1').hexdigest(), hashlib.sha256(d).hexdigest(),"
                  " hashlib.sha512(d).hexdigest())\n"},
                 input));
    for (const auto& s : samples) {
        std::string md5, sha1, mac, sha256, sha512;
        // The fields must be read in the order the script prints them. Stopping here when output
        // runs short keeps a missing or failed python3 from being reported as a long run of wrong
        // digests.
        ASSERT_TRUE(out >> md5 >> sha1 >> mac >> sha256 >> sha512);
        // Shared by the 16-byte MD5 and the 20-byte SHA-1 and HMAC results. The HMAC call takes no
        // room argument, so the buffer itself must have at least 20 bytes.
        uint8_t buf[24];
        ASSERT_EQ(zrcrypto__md5(s.data.data(), s.data.size(), buf, 16), 16);
        EXPECT_EQ(toHex(buf, 16), md5);
        ASSERT_EQ(zrcrypto__sha1(s.data.data(), s.data.size(), buf, 20), 20);
        EXPECT_EQ(toHex(buf, 20), sha1);
        ASSERT_EQ(zrcrypto__hmacSha1(s.key.data(), s.key.size(), s.data.data(), s.data.size(), buf),
                  20);
        EXPECT_EQ(toHex(buf, 20), mac);
        if (s.data.empty()) continue;  // a digest of no bytes is refused by design
        EXPECT_EQ(streamDigest("sha256", s.data), sha256);
        // The upper-case name checks that digest lookup does not depend on the lower-case spelling
        // used in the other calls.
        EXPECT_EQ(streamDigest("SHA512", s.data), sha512);
        EXPECT_EQ(streamDigest("md5", s.data), md5);
    }
    EXPECT_EQ(zrcrypto__cleanup(crypto), 0);
}

// Ids hash short texts: every length up to a little past two blocks, the padding's edges (55, 56,
// 63, 64 bytes) among them.
TEST(ZrCrypto, Sha1OfShortTextsMatchesPython) {
    std::mt19937 rng(7);
    std::vector<Bytes> texts;
    std::string input;
    for (size_t n = 0; n <= 140; ++n) {
        Bytes text(n);
        for (auto& c : text) c = uint8_t(rng());
        // The hex line has to be built before the text is moved into the list. The empty text
        // becomes a blank line, for which the script still prints a digest, so replies and texts
        // stay paired.
        input += toHex(text.data(), text.size()) + "\n";
        texts.push_back(std::move(text));
    }
    std::istringstream out(runChild({"python3", "-c",
                                     "import sys, hashlib\n"
                                     "for l in sys.stdin:\n"
                                     "    print(hashlib.sha1(bytes.fromhex(l.strip())).hexdigest())\n"},
                                    input));
    // Replies are taken in the order the texts were sent; the trace names the length that failed.
    for (const Bytes& text : texts) {
        SCOPED_TRACE("length " + std::to_string(text.size()));
        std::string expected;
        ASSERT_TRUE(out >> expected);
        uint8_t digest[20];
        ASSERT_EQ(zrcrypto__sha1(text.data(), text.size(), digest, sizeof digest), 20);
        EXPECT_EQ(toHex(digest, 20), expected);
    }
}

TEST(ZrCrypto, Sha1MatchesTheOpensslCommand) {
    Bytes data(100000);
    std::mt19937 rng(3);
    for (auto& c : data) c = uint8_t(rng());
    // The bytes go in raw, and building the string from iterators keeps zero bytes that a C string
    // would cut at. With -r the hex digest comes first on the output line, so its first 40
    // characters are the 20 bytes.
    std::string out =
        runChild({"openssl", "dgst", "-sha1", "-r"}, std::string(data.begin(), data.end()));
    uint8_t digest[20];
    ASSERT_EQ(zrcrypto__sha1(data.data(), data.size(), digest, sizeof digest), 20);
    EXPECT_EQ(out.substr(0, 40), toHex(digest, 20));
}

TEST(ZrCrypto, OneShotRoomRules) {
    uint8_t out[32];
    // The fill pattern makes a stray write visible: a call refused for lack of room must leave all
    // 32 bytes untouched.
    memset(out, 0xAB, sizeof out);
    EXPECT_EQ(zrcrypto__md5("abc", 3, out, 15), ZR_ENOSPC);
    for (uint8_t c : out) EXPECT_EQ(c, 0xAB);
    // A null buffer with zero room asks for the digest's size instead of failing.
    EXPECT_EQ(zrcrypto__sha1("abc", 3, nullptr, 0), 20);
    EXPECT_EQ(zrcrypto__md5("abc", 3, nullptr, 0), 16);
    EXPECT_EQ(zrcrypto__sha1("abc", 3, out, 19), ZR_ENOSPC);
    // A larger room is zeroed past the digest.
    EXPECT_EQ(zrcrypto__md5("abc", 3, out, sizeof out), 16);
    EXPECT_EQ(toHex(out, 16), "900150983cd24fb0d6963f7d28e17f72");
    for (size_t i = 16; i < sizeof out; ++i) EXPECT_EQ(out[i], 0);
}

TEST(ZrCrypto, DigestContextRules) {
    // Starts as a junk non-null value to show that a failed digestNew overwrites the caller's
    // pointer with null.
    zrcrypto_digest_s* d = reinterpret_cast<zrcrypto_digest_s*>(1);
    EXPECT_EQ(zrcrypto__digestNew(nullptr, &d, "no-such-digest"), ZR_ENOENT);
    EXPECT_EQ(d, nullptr);
    ASSERT_EQ(zrcrypto__digestNew(nullptr, &d, "sha1"), 0);
    uint8_t out[20];
    // Finishing before any update is refused, but the context stays usable for the calls that
    // follow.
    EXPECT_EQ(zrcrypto__digestFinal(d, out, sizeof out), ZR_EINVAL);
    EXPECT_EQ(zrcrypto__digestUpdate(d, "abc", 3), 0);
    // One byte too little room is refused without using up the state, so the same context can
    // still be finished with 20 bytes below.
    EXPECT_EQ(zrcrypto__digestFinal(d, out, 19), ZR_ENOSPC);
    EXPECT_EQ(zrcrypto__digestFinal(d, out, sizeof out), 20);
    EXPECT_EQ(toHex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // Once finished, a context takes no more data; it must still be freed.
    EXPECT_EQ(zrcrypto__digestUpdate(d, "abc", 3), ZR_EBADSTATE);
    EXPECT_EQ(zrcrypto__digestFree(d), 0);
    EXPECT_EQ(zrcrypto__digestFree(nullptr), 0);
}

TEST(ZrCrypto, OpensAreCountedAndTheLastCloseRetiresTheRecord) {
    // Other tests in this process may already have initialised the record, so just the difference
    // is checked. The open count is compared with absolute values, which requires earlier tests to
    // have closed what they opened.
    const int inits = zrcrypto__TEST_initCount();
    zrcrypto_s *a = nullptr, *b = nullptr;
    ASSERT_EQ(zrcrypto__init(&a), 0);
    ASSERT_EQ(zrcrypto__init(&b), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(zrcrypto__TEST_initCount(), inits + 1);
    EXPECT_EQ(zrcrypto__TEST_openCount(), 2);
    EXPECT_EQ(zrcrypto__cleanup(a), 0);
    uint8_t r[32] = {};
    // One close out of two must leave the shared record working for the other holder.
    EXPECT_EQ(zrcrypto__random(b, r, sizeof r), 1);
    EXPECT_EQ(zrcrypto__cleanup(b), 0);
    EXPECT_EQ(zrcrypto__TEST_openCount(), 0);
    // The count is already zero, so one close too many is reported and not counted; closing null
    // is accepted.
    EXPECT_EQ(zrcrypto__cleanup(b), ZR_EBADSTATE);
    EXPECT_EQ(zrcrypto__cleanup(nullptr), 0);
    ASSERT_EQ(zrcrypto__init(&a), 0);
    // Opening after the last close builds a new record, the second since the test began.
    EXPECT_EQ(zrcrypto__TEST_initCount(), inits + 2);
    EXPECT_EQ(zrcrypto__cleanup(a), 0);
}

// Eight threads each do 200 open and close pairs, 1600 in all, so first opens and last closes can
// overlap. Results inside the threads are not checked; the test is that the count returns to zero.
TEST(ZrCrypto, ConcurrentOpensAndClosesBalance) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i) {
                zrcrypto_s* h = nullptr;
                zrcrypto__init(&h);
                uint8_t r[16];
                zrcrypto__random(h, r, sizeof r);
                zrcrypto__cleanup(h);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(zrcrypto__TEST_openCount(), 0);
}

TEST(ZrCrypto, RandomBytesDiffer) {
    uint8_t a[32] = {}, b[32] = {};
    ASSERT_EQ(zrcrypto__random(nullptr, a, sizeof a), 1);
    ASSERT_EQ(zrcrypto__random(nullptr, b, sizeof b), 1);
    // Two honest 32-byte draws would match with a chance of 1 in 2^256, so equality means the
    // buffers were not really filled. No handle is needed for this call.
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(zrcrypto__random(nullptr, a, -1), ZR_EINVAL);
}

}  // namespace
