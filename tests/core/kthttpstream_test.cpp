// HTTP streams against Python's http.server (a child process on loopback).
#include "core/kthttpstream.h"

#include <gtest/gtest.h>

#include <string>

#include "core/ktfilestream.h"
#include "net/kthttpconnpool.h"
#include "runtime/zrerror.h"
#include "tests/support/childpeer.h"

namespace {

std::string pattern(size_t n, size_t start = 0) {
    std::string s;
    for (size_t i = start; i < start + n; ++i) s += char(i % 251);
    return s;
}

class HttpStream : public ::testing::Test {
  protected:
    void SetUp() override {
        peer_ = std::make_unique<qbtest::ChildPeer>(
            std::vector<std::string>{"python3", qbtest::fixturePath("httppeer.py")});
        ASSERT_EQ(KTHTTPConnPool__new(pool_.put(), nullptr, -1, 64), 0);
    }
    std::string url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(peer_->port()) + path;
    }
    KTRef<KTHTTPStream> open(const std::string& path, unsigned openFlags, int streamFlags,
                             const KTHTTPHeader* headers = nullptr) {
        KTRef<KTHTTPStream> s;
        EXPECT_EQ(KTHTTPStream__newFromString(s.put(), pool_.get(), url(path).c_str(), openFlags,
                                              streamFlags, headers),
                  0);
        return s;
    }
    // Requests the peer served so far (reading the counter is not counted).
    int requests() {
        KTRef<KTHTTPStream> s = open("/stats", 0, KTHTTPSTREAM_LINEAR);
        char buf[256] = {};
        s->read(buf, sizeof buf - 1);
        s->close();
        const char* at = strstr(buf, "\"requests\": ");
        return at ? atoi(at + 12) : -1;
    }
    std::string readAll(KTHTTPStream* s, int piece) {
        std::string out;
        std::string buf(size_t(piece), '\0');
        int n;
        while ((n = s->read(buf.data(), piece)) > 0) out.append(buf.data(), size_t(n));
        EXPECT_EQ(n, 0);
        return out;
    }

    std::unique_ptr<qbtest::ChildPeer> peer_;
    KTRef<KTHTTPConnPool> pool_;
};

TEST_F(HttpStream, RangedReadsAskForExactlyTheirBytes) {
    KTRef<KTHTTPStream> s = open("/bytes/3000", 0, 0);
    char buf[100];
    ASSERT_EQ(s->pread(buf, 100, 1000), 100);
    EXPECT_EQ(std::string(buf, 100), pattern(100, 1000));
    ASSERT_EQ(s->pread(buf, 100, 2950), 50);
    EXPECT_EQ(std::string(buf, 50), pattern(50, 2950));
    EXPECT_EQ(s->pread(buf, 100, 5000), 0) << "a range past the end (416) reads as the end";
    EXPECT_EQ(s->seek(0, KTSTREAM_SEEK_END), ZR_EUNSUPP);
    EXPECT_EQ(s->close(), 0);
    KTRef<KTHTTPStream> missing = open("/nothere", 0, 0);
    EXPECT_EQ(missing->pread(buf, 10, 0), ZR_EIO);
}

TEST_F(HttpStream, LinearReadsUseOneGetAndIgnoredRangesAreSkippedThrough) {
    int before = requests();
    KTRef<KTHTTPStream> s = open("/bytes/5000", 0, KTHTTPSTREAM_LINEAR);
    EXPECT_EQ(readAll(s.get(), 100), pattern(5000));
    s->close();
    EXPECT_EQ(requests(), before + 1) << "linear reading used more than one GET";
    // A server that answers 200 to a ranged GET: the bytes before the offset are read away
    // and the next read continues on the same GET.
    before = requests();
    KTRef<KTHTTPStream> n = open("/bytes/5000?norange", 0, 0);
    char buf[100];
    ASSERT_EQ(n->pread(buf, 100, 1000), 100);
    EXPECT_EQ(std::string(buf, 100), pattern(100, 1000));
    ASSERT_EQ(n->pread(buf, 100, 1100), 100);
    EXPECT_EQ(std::string(buf, 100), pattern(100, 1100));
    n->close();
    EXPECT_EQ(requests(), before + 1);
    // Writing at a new offset to such a server cannot work.
    EXPECT_EQ(n->pwrite("x", 1, 10), ZR_EUNSUPP);
}

TEST_F(HttpStream, WritesArePutsResumedWithRangeAndConfirmedBySync) {
    KTRef<KTHTTPStream> w = open("/file/a", KTSTREAM_O_TRUNCATE, 0);
    ASSERT_EQ(w->write("hello", 5), 5);
    ASSERT_EQ(w->write(" world", 6), 6);
    ASSERT_EQ(w->sync(), 0);
    ASSERT_EQ(w->pwrite("!", 1, 11), 1);  // a new PUT with "Range: bytes=11-"
    ASSERT_EQ(w->close(), 0);
    KTRef<KTHTTPStream> r = open("/file/a", 0, KTHTTPSTREAM_LINEAR);
    EXPECT_EQ(readAll(r.get(), 4), "hello world!");
    // Truncation before a first write past the start empties the file, then writes there.
    KTRef<KTHTTPStream> t = open("/file/a", KTSTREAM_O_TRUNCATE, 0);
    ASSERT_EQ(t->pwrite("end", 3, 4), 3);
    ASSERT_EQ(t->close(), 0);
    KTRef<KTHTTPStream> r2 = open("/file/a", 0, KTHTTPSTREAM_LINEAR);
    EXPECT_EQ(readAll(r2.get(), 100), std::string(4, '\0') + "end");
    // A caller's Content-Length replaces the chunked coding.
    KTHTTPHeader length[] = {{"Content-Length", "4"}, {nullptr, nullptr}};
    KTRef<KTHTTPStream> sized = open("/file/b", KTSTREAM_O_TRUNCATE, 0, length);
    ASSERT_EQ(sized->write("four", 4), 4);
    ASSERT_EQ(sized->close(), 0);
    KTRef<KTHTTPStream> r3 = open("/file/b", 0, KTHTTPSTREAM_LINEAR);
    EXPECT_EQ(readAll(r3.get(), 100), "four");
}

}  // namespace
