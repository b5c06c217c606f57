/*
 * Runs KTBufStream over a child stream whose reads follow a script, so a test decides which chunk
 * or error arrives at which read. Each test builds a Fixture from such steps, calls the buffer and
 * compares byte counts, text and error codes. The child's close counter shows whether a close went
 * through to it. Steps are used up in order, so the calls within a test depend on the ones before
 * them.
 */
#include "core/ktbufstream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A child that answers a script of reads: data chunks or error codes, then the end.
class ScriptStream : public KTObjImpl<IKTStream> {
  public:
    struct Step {
        std::string data;
        int rc;  // used when data is empty
    };
    explicit ScriptStream(std::vector<Step> steps) : steps_(std::move(steps)) {}
    int getifc(unsigned, void**) override { return ZR_ENOENT; }
    // Serves at most one step per call, so two chunks are never joined here. An error step is
    // returned once and then passed; after the last step the answer is 0, the end of data.
    int read(void* buf, int len) override {
        ++reads;
        if (next_ >= steps_.size()) return 0;
        Step& s = steps_[next_];
        if (s.data.empty()) {
            ++next_;
            return s.rc;
        }
        int n = std::min<int>(len, static_cast<int>(s.data.size()));
        memcpy(buf, s.data.data(), static_cast<size_t>(n));
        // A step longer than len stays current with its unread rest. It must be passed as soon as
        // it is empty, or the next call would take it for an error step and return its rc.
        s.data.erase(0, static_cast<size_t>(n));
        if (s.data.empty()) ++next_;
        return n;
    }
    int write(const void*, int) override { return ZR_EINVAL; }
    int64_t seek(int64_t, int) override { return ZR_EINVAL; }
    int sync() override { return 0; }
    int close() override {
        ++closes;
        return 0;
    }
    int64_t sendTo(IKTStream*, int64_t) override { return ZR_EINVAL; }
    int reads = 0;
    int closes = 0;

  private:
    std::vector<Step> steps_;
    size_t next_ = 0;
};

// Holds its own reference to the child, so a test can still read the child's counters after the
// buffer has detached or closed it.
struct Fixture {
    explicit Fixture(std::vector<ScriptStream::Step> steps) : child(new ScriptStream(steps)) {
        KTBufStream* s = nullptr;
        KTBufStream__new(&s, child.get());
        buf.reset(s);
    }
    KTRef<ScriptStream> child;
    KTRef<KTBufStream> buf;
};

TEST(KTBufStreamTest, LinesKeepTheirEndsAndCrAloneStaysInTheLine) {
    Fixture f({{"a\r\nb", 0}});
    char line[16];
    EXPECT_EQ(f.buf->readLine(line, sizeof line), 3);
    EXPECT_STREQ(line, "a\r\n");
    EXPECT_EQ(f.buf->readLine(line, sizeof line), 1);
    EXPECT_STREQ(line, "b");
    EXPECT_EQ(f.buf->readLine(line, sizeof line), 0);

    Fixture g({{"x\ry\n", 0}});
    EXPECT_EQ(g.buf->readLine(line, sizeof line), 4);
    EXPECT_STREQ(line, "x\ry\n");
}

TEST(KTBufStreamTest, ShortBufferDeliversALineInPieces) {
    Fixture f({{"0123456789\n", 0}});
    char line[4];
    // The 11 bytes come as 4, 4 and 3. A full piece leaves no room for a terminator, so it is
    // compared by length.
    EXPECT_EQ(f.buf->readLine(line, 4), 4);
    EXPECT_EQ(std::string(line, 4), "0123");
    EXPECT_EQ(f.buf->readLine(line, 4), 4);
    EXPECT_EQ(std::string(line, 4), "4567");
    EXPECT_EQ(f.buf->readLine(line, 4), 3);
    EXPECT_STREQ(line, "89\n");
    EXPECT_EQ(f.buf->readLine(line, 4), 0);
    EXPECT_EQ(f.buf->readLine(line, 0), ZR_EINVAL);
}

TEST(KTBufStreamTest, LineLongerThanTheBufferComesInPiecesOfTheCapacity) {
    std::string longLine(5000, 'q');
    Fixture f({{longLine + "\nend\n", 0}});
    std::vector<char> line(8192);
    // The caller's 8192 bytes would hold the whole line, so the cut comes from the stream's own
    // capacity: 5001 bytes with the newline, delivered as 4096 and 905.
    EXPECT_EQ(f.buf->readLine(line.data(), 8192), 4096);
    EXPECT_EQ(f.buf->readLine(line.data(), 8192), 905);
    EXPECT_EQ(f.buf->readLine(line.data(), 8192), 4);
    EXPECT_STREQ(line.data(), "end\n");
}

TEST(KTBufStreamTest, TimeoutsInLineModeAreRetriedOtherErrorsReturned) {
    Fixture f({{"par", 0}, {"", ZR_ETIMEDOUT}, {"", ZR_EAGAIN}, {"t\nrest", 0}, {"", ZR_EIO}});
    char line[32];
    EXPECT_EQ(f.buf->readLine(line, sizeof line), 5);
    EXPECT_STREQ(line, "part\n");
    // "rest" is buffered; the error while looking for its end hands over what is there.
    EXPECT_EQ(f.buf->readLine(line, sizeof line), 4);
    EXPECT_STREQ(line, "rest");
    // The call before this one used up the ZR_EIO step, so the script is now at its end.
    EXPECT_EQ(f.buf->readLine(line, sizeof line), 0);

    Fixture g({{"", ZR_ETIMEDOUT}, {"x", 0}});
    EXPECT_EQ(g.buf->read(line, sizeof line), ZR_ETIMEDOUT);  // plain reads do not retry
    EXPECT_EQ(g.buf->read(line, sizeof line), 1);
}

TEST(KTBufStreamTest, ReadDetachAndRefusedCalls) {
    Fixture f({{"hello", 0}, {" world", 0}});
    char out[32] = {};
    EXPECT_EQ(f.buf->read(out, 3), 3);
    EXPECT_EQ(f.buf->getBufferedCount(), 2);
    EXPECT_EQ(f.buf->write("x", 1), ZR_EINVAL);
    EXPECT_EQ(f.buf->seek(0, KTSTREAM_SEEK_SET), ZR_EINVAL);
    IKTStream* child = nullptr;
    EXPECT_EQ(f.buf->detachChild(&child), 0);
    EXPECT_EQ(child, f.child.get());
    child->dnref();
    // The 2 bytes buffered before the detach are still delivered; after them comes 0 instead of
    // the child's second chunk.
    EXPECT_EQ(f.buf->read(out, sizeof out), 2);
    EXPECT_EQ(f.buf->read(out, sizeof out), 0);
    EXPECT_EQ(f.buf->close(), 0);
    EXPECT_EQ(f.child->closes, 0);
}

TEST(KTBufStreamTest, SendToCopiesEverythingAndCloseClosesTheChild) {
    Fixture f({{"abc", 0}, {"def", 0}});
    KTMemStream* mem = nullptr;
    ASSERT_EQ(KTMemStream__new(&mem, nullptr, 64, 0x70003), 0);
    KTRef<KTMemStream> holder(mem);
    EXPECT_EQ(f.buf->sendTo(mem, -1), 6);
    void* data = nullptr;
    int len = 0;
    mem->getBuffer(&data, &len);
    EXPECT_EQ(std::string(static_cast<char*>(data), static_cast<size_t>(len)), "abcdef");
    EXPECT_EQ(f.buf->close(), 0);
    EXPECT_EQ(f.child->closes, 1);
}

}  // namespace
