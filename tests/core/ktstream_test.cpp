#include "core/ktstream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "runtime/zrlog.h"
#include "tests/support/logcapture.h"

namespace {

// A stream whose reads follow a script (data pieces or codes) and whose writes are recorded,
// optionally taking at most `maxWrite` bytes and answering scripted codes first.
class Scripted : public KTObjImpl<IKTStream> {
  public:
    struct Step {
        std::string data;
        int code;  // used when data is empty
    };
    std::deque<Step> reads;
    std::deque<int> writeCodes;
    int maxWrite = 1 << 30;
    std::string written;
    std::vector<int> readSizes;  // the answers of reads
    std::vector<int> writeSizes;
    int syncs = 0;

    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTSTREAM)
            return KTObj__answer(static_cast<IKTStream*>(this), out);
        return ZR_ENOENT;
    }
    int read(void* buf, int len) override {
        int n = 0;
        if (!reads.empty()) {
            Step& step = reads.front();
            if (step.data.empty()) {
                n = step.code;
                reads.pop_front();
            } else {
                n = std::min<int>(len, step.data.size());
                memcpy(buf, step.data.data(), n);
                step.data.erase(0, n);
                if (step.data.empty()) reads.pop_front();
            }
        }
        readSizes.push_back(n);
        return n;
    }
    int write(const void* buf, int len) override {
        if (!writeCodes.empty()) {
            int code = writeCodes.front();
            writeCodes.pop_front();
            return code;
        }
        int n = std::min(len, maxWrite);
        written.append(static_cast<const char*>(buf), n);
        writeSizes.push_back(n);
        return n;
    }
    int64_t seek(int64_t, int) override { return ZR_EUNSUPP; }
    int sync() override { return ++syncs, 0; }
    int close() override { return 0; }
    int64_t sendTo(IKTStream* dst, int64_t size) override {
        return KTStream__genericSendTo(this, dst, size);
    }
};

std::string pattern(int n) {
    std::string s(n, '\0');
    for (int i = 0; i < n; ++i) s[i] = char('a' + i % 26);
    return s;
}

std::string contents(KTMemStream* stream) {
    void* buf = nullptr;
    int len = 0;
    stream->getBuffer(&buf, &len);
    return std::string(static_cast<char*>(buf), len);
}

}  // namespace

TEST(KTMemStream, FlagsAndFaces) {
    KTMemStream* raw = reinterpret_cast<KTMemStream*>(1);
    EXPECT_EQ(KTMemStream__new(&raw, nullptr, 16, KTMEMSTREAM_ALLOCATE), ZR_EINVAL);
    EXPECT_EQ(raw, nullptr);

    KTRef<KTMemStream> readOnly;
    char text[] = "hello";
    ASSERT_EQ(KTMemStream__new(readOnly.put(), text, 5, KTMEMSTREAM_READ), 0);
    EXPECT_EQ(readOnly->write("x", 1), ZR_EINVAL);
    KTRef<IKTSeekableStream> seekable;
    ASSERT_EQ(seekable.query(readOnly.get(), KTTYPE_IID_IKTSEEKABLESTREAM), 0);
    KTRef<IKTStream> plain;
    ASSERT_EQ(plain.query(seekable.get(), KTTYPE_IID_IKTSTREAM), 0);
    EXPECT_EQ(plain.query(readOnly.get(), KTTYPE_IID_IKTSTR), ZR_ENOENT);

    KTRef<KTMemStream> writeOnly;
    ASSERT_EQ(
        KTMemStream__new(writeOnly.put(), nullptr, 8, KTMEMSTREAM_WRITE | KTMEMSTREAM_ALLOCATE), 0);
    char buf[4];
    EXPECT_EQ(writeOnly->read(buf, 4), ZR_EINVAL);
    EXPECT_EQ(writeOnly->write("0123456789", 10), 8);  // fixed size: takes what fits
    EXPECT_EQ(writeOnly->write("x", 1), 0);
    EXPECT_EQ(contents(writeOnly.get()), "01234567");
}

TEST(KTMemStream, ReadWriteSeekAndTypedWrites) {
    KTRef<KTMemStream> s;
    ASSERT_EQ(KTMemStream__new(s.put(), nullptr, 4, 0x70003), 0);
    EXPECT_EQ(s->writeString("id="), 3);
    EXPECT_EQ(s->writeInt(-7), 2);
    EXPECT_EQ(s->writeUInt(42u), 2);
    EXPECT_EQ(s->writeInt64(-9000000000LL), 11);
    EXPECT_EQ(s->writeUInt64(18000000000000000000ULL), 20);
    EXPECT_EQ(s->writeString(nullptr), 6);
    const std::string all = "id=-742-900000000018000000000000000000(null)";
    EXPECT_EQ(contents(s.get()), all);

    char buf[64] = {};
    EXPECT_EQ(s->read(buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "id=-7");
    struct Case {
        int64_t offset;
        int whence;
        int64_t answer;
    };
    const int64_t size = all.size();
    const Case cases[] = {
        {2, KTSTREAM_SEEK_SET, 2},          {3, KTSTREAM_SEEK_CUR, 5},
        {-6, KTSTREAM_SEEK_END, size - 6},  {0, 0, 0},
        {-1, KTSTREAM_SEEK_SET, ZR_EINVAL}, {5, 9, 5},
    };
    for (const Case& c : cases) EXPECT_EQ(s->seek(c.offset, c.whence), c.answer) << c.whence;
    EXPECT_EQ(s->read(buf, 2), 2);  // seeking moved only the read position
    EXPECT_EQ(std::string(buf, 2), "42");
    EXPECT_EQ(s->seek(size + 10, KTSTREAM_SEEK_SET), size + 10);
    EXPECT_EQ(s->read(buf, 4), 0);
    EXPECT_EQ(contents(s.get()), all);

    KTMemStream onStack(KTMEMSTREAM_WRITE | KTMEMSTREAM_ALLOCATE, nullptr, 8, nullptr);
    EXPECT_EQ(onStack.write("abcdef", 6), 6);
    EXPECT_EQ(onStack.seek(2, KTSTREAM_SEEK_SET), 2);  // write-only: moves the write position
    EXPECT_EQ(onStack.write("Z", 1), 1);
    EXPECT_EQ(contents(&onStack), "abZ");
    EXPECT_EQ(onStack.seek(20, KTSTREAM_SEEK_SET), ZR_EINVAL);  // fixed size, out of reach
}

TEST(KTMemStream, InvalidWhenceIsLoggedAndCountsFromStart) {
    KTRef<KTMemStream> s;
    ASSERT_EQ(KTMemStream__new(s.put(), nullptr, 16, 0x70003), 0);
    s->write("0123456789", 10);
    qbtest::LogCapture log(ZRLOG_WARNING);
    EXPECT_EQ(s->seek(4, 7), 4);
    log.stop();
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"KTSTRM/2/Invalid whence: 7 -- Setting to SEEK_SET\n"});
}

TEST(KTMemStream, GrowingOverCallerBufferCopiesAndLeavesItAlone) {
    char callers[16];
    memset(callers, '.', sizeof callers);
    KTRef<KTMemStream> s;
    ASSERT_EQ(KTMemStream__new(s.put(), callers, 16,
                               KTMEMSTREAM_READ | KTMEMSTREAM_WRITE | KTMEMSTREAM_GROWABLE |
                                   KTMEMSTREAM_CALLERBUFFER),
              0);
    EXPECT_EQ(s->write("0123456789", 10), 10);
    EXPECT_EQ(std::string(callers, 10), "0123456789");
    const std::string more = pattern(40);
    EXPECT_EQ(s->write(more.data(), 40), 40);
    EXPECT_EQ(std::string(callers, 16), "0123456789......");  // untouched after the copy
    EXPECT_EQ(contents(s.get()), "0123456789" + more);
    void* buf = nullptr;
    int len = 0;
    s->getBuffer(&buf, &len);
    EXPECT_NE(buf, static_cast<void*>(callers));
}  // ASan: the copy is freed with the stream, the caller's buffer is not

TEST(KTMemStream, PreadPwriteLeavePositionsAlone) {
    char text[] = "0123456789";
    KTRef<KTMemStream> ro;
    ASSERT_EQ(KTMemStream__new(ro.put(), text, 10, KTMEMSTREAM_READ), 0);
    char buf[8] = {};
    EXPECT_EQ(ro->read(buf, 2), 2);
    EXPECT_EQ(ro->pread(buf, 3, 6), 3);
    EXPECT_EQ(std::string(buf, 3), "678");
    EXPECT_EQ(ro->pread(buf, 3, 50), 0);  // beyond the end
    EXPECT_EQ(ro->read(buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "23");
    EXPECT_EQ(ro->pwrite("x", 1, 0), ZR_EINVAL);

    KTRef<KTMemStream> rw;
    ASSERT_EQ(KTMemStream__new(rw.put(), nullptr, 8, 0x70003), 0);
    rw->write("abcdef", 6);
    EXPECT_EQ(rw->pwrite("XY", 2, 1), 2);          // overwrites in place, length kept
    EXPECT_EQ(rw->pwrite("123", 3, 5), 3);         // runs past the end: extends
    EXPECT_EQ(rw->pwrite("!", 1, 20), ZR_EINVAL);  // would leave a gap
    EXPECT_EQ(contents(rw.get()), "aXYde123");
    EXPECT_EQ(rw->write("+", 1), 1);
    EXPECT_EQ(contents(rw.get()), "aXYde123+");
}

TEST(KTMemStream, WriteThroughFlushesAndWritesLargeDataStraight) {
    KTRef<Scripted> child(new Scripted);
    child->maxWrite = 700;                          // partial writes are continued
    child->writeCodes = {ZR_EAGAIN, ZR_ETIMEDOUT};  // and busy answers repeated
    {
        KTMemStream s(KTMEMSTREAM_WRITE | KTMEMSTREAM_ALLOCATE | KTMEMSTREAM_WRITETHROUGH, nullptr,
                      1024, child.get());
        EXPECT_EQ(child->TEST_refCount(), 2);
        const std::string head = pattern(100);
        EXPECT_EQ(s.write(head.data(), 100), 100);
        EXPECT_EQ(child->written, "");
        const std::string big(5000, 'B');
        EXPECT_EQ(s.write(big.data(), 5000), 5000);
        EXPECT_EQ(child->written, head + big);
        EXPECT_EQ(s.write("tail", 4), 4);
        EXPECT_EQ(s.write("", 0), 0);  // a zero-length write flushes
        EXPECT_EQ(child->written, head + big + "tail");
        EXPECT_EQ(s.write("end", 3), 3);
    }  // destruction flushes and releases the child
    EXPECT_EQ(child->written.substr(child->written.size() - 7), "tailend");
    EXPECT_EQ(child->TEST_refCount(), 1);

    child->written.clear();
    child->writeCodes = {ZR_EIO};
    KTMemStream s(KTMEMSTREAM_WRITE | KTMEMSTREAM_ALLOCATE | KTMEMSTREAM_WRITETHROUGH, nullptr, 8,
                  child.get());
    EXPECT_EQ(s.write("abcdef", 6), 6);
    EXPECT_EQ(s.write("ghijk", 5), ZR_EIO);  // the flush failed: its error comes back
    EXPECT_EQ(s.sync(), 0);                  // the held bytes go out once, later
    EXPECT_EQ(child->written, "abcdef");
    EXPECT_EQ(child->syncs, 1);
}

TEST(KTStreamSendTo, CopiesInBlocksToTheEndOrTheSize) {
    const std::string data = pattern(300 * 1024);
    KTRef<Scripted> src(new Scripted);
    src->reads = {{data, 0}};
    KTRef<KTMemStream> dst;
    ASSERT_EQ(KTMemStream__new(dst.put(), nullptr, 1024, 0x70003), 0);
    EXPECT_EQ(src->sendTo(dst.get(), -1), 307200);
    EXPECT_EQ(src->readSizes, (std::vector<int>{131072, 131072, 45056, 0}));
    EXPECT_EQ(contents(dst.get()), data);

    KTRef<KTMemStream> memSrc;
    ASSERT_EQ(KTMemStream__new(memSrc.put(), const_cast<char*>(data.data()), (int)data.size(),
                               KTMEMSTREAM_READ),
              0);
    KTRef<Scripted> sink(new Scripted);
    EXPECT_EQ(memSrc->sendTo(sink.get(), 1000), 1000);
    EXPECT_EQ(sink->writeSizes, std::vector<int>{1000});
    EXPECT_EQ(sink->written, data.substr(0, 1000));
    EXPECT_EQ(KTStream__sendTo(memSrc.get(), sink.get(), 0), 0);
}

TEST(KTStreamSendTo, ProgressCallbackAndErrors) {
    const std::string data = pattern(300 * 1024);
    struct Seen {
        std::vector<int64_t> counts;
        int stopAt;
    } seen{{}, 2};
    auto progress = [](KTStreamProgress* p) {
        auto* s = static_cast<Seen*>(p->context);
        s->counts.push_back(p->written);
        return (int)s->counts.size() >= s->stopAt ? 1 : 0;
    };
    KTRef<Scripted> src(new Scripted);
    src->reads = {{data, 0}};
    KTRef<Scripted> dst(new Scripted);
    qbtest::LogCapture log(ZRLOG_WARNING);
    EXPECT_EQ(KTStream__sendToEx(src.get(), dst.get(), -1, progress, &seen), 262144);
    EXPECT_EQ(seen.counts, (std::vector<int64_t>{131072, 262144}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"SENDTO/2/read/write loop break!\n"});

    struct Case {
        std::deque<Scripted::Step> reads;
        std::deque<int> writeCodes;
        int64_t answer;
    };
    const Case cases[] = {
        {{{"", ZR_EIO}}, {}, ZR_EIO},                    // read fails at once
        {{{"abc", 0}, {"", ZR_ETIMEDOUT}}, {}, 3},       // later failure: the count
        {{{"abc", 0}}, {ZR_ECONNRESET}, ZR_ECONNRESET},  // write fails at once
        {{{"abc", 0}}, {0}, ZR_ENOSPC},                  // a full destination
        {{{"", ZR_EAGAIN}, {"abc", 0}}, {}, ZR_EAGAIN},  // no retry in the copy
    };
    for (const Case& c : cases) {
        KTRef<Scripted> s(new Scripted);
        s->reads = c.reads;
        KTRef<Scripted> d(new Scripted);
        d->writeCodes = c.writeCodes;
        EXPECT_EQ(KTStream__sendTo(s.get(), d.get(), -1), c.answer);
    }
    log.stop();
    ASSERT_GE(log.lines().size(), 2u);
    EXPECT_THAT(
        log.lines()[1],  // the time may round up to a millisecond
        ::testing::MatchesRegex("SENDTO/1/Failed to read src @ 0 in [01]ms: -8 I/O Error\n"));
}

TEST(KTStreamWritev, CollatesSmallAndSplitsLarge) {
    const std::string a(100, 'a'), b(100, 'b'), c(100, 'c');
    const KTStreamBuffer small[] = {{a.data(), 100}, {b.data(), 100}, {c.data(), 100}};
    KTRef<Scripted> s(new Scripted);
    EXPECT_EQ(KTStream__writev(s.get(), small, 3), 300);
    EXPECT_EQ(s->writeSizes, std::vector<int>{300});
    EXPECT_EQ(s->written, a + b + c);

    const std::string big(3000, 'x');
    const KTStreamBuffer large[] = {{big.data(), 3000}, {big.data(), 3000}, {a.data(), 100}};
    KTRef<Scripted> l(new Scripted);
    EXPECT_EQ(KTStream__writev(l.get(), large, 3), 6100);
    EXPECT_EQ(l->writeSizes, (std::vector<int>{3000, 3000, 100}));

    KTRef<Scripted> shortW(new Scripted);
    shortW->maxWrite = 2000;
    EXPECT_EQ(KTStream__writev(shortW.get(), large, 3), 2000);
    KTRef<Scripted> firstFails(new Scripted);
    firstFails->writeCodes = {ZR_ECONNRESET};
    EXPECT_EQ(KTStream__writev(firstFails.get(), large, 3), ZR_ECONNRESET);
    KTRef<Scripted> laterFails(new Scripted);
    laterFails->writeCodes = {3000, ZR_ECONNRESET};
    EXPECT_EQ(KTStream__writev(laterFails.get(), large, 3), 3000);
}

namespace {
struct Lines {
    std::vector<std::string> got;
    int stopAfter = -1;
};
int collect(IKTStream*, const char* line, void* context) {
    auto* lines = static_cast<Lines*>(context);
    lines->got.push_back(line);
    return (int)lines->got.size() == lines->stopAfter ? 77 : 0;
}
}  // namespace

TEST(KTStreamReadLines, SplitsOnCrAndLf) {
    struct Case {
        std::deque<Scripted::Step> reads;
        std::vector<std::string> lines;
        int answer;
    };
    const std::string full(4095, 'L');
    const Case cases[] = {
        {{{"a\r\nb\n", 0}}, {"a", "", "b"}, 0},
        {{{"fir", 0}, {"st\nsec", 0}, {"ond\n", 0}}, {"first", "second"}, 0},
        {{{"no end", 0}}, {"no end"}, 0},             // the last line is delivered
        {{{full + "rest\n", 0}}, {full, "rest"}, 0},  // a full buffer is a line
        {{{"x\n", 0}, {"", ZR_EIO}}, {"x"}, ZR_EIO},
        {{{"x\n", 0}, {"", ZR_ETIMEDOUT}, {"y\n", 0}}, {"x", "y"}, 0},  // recent call: quiet
        {{{"", ZR_ETIMEDOUT}, {"y\n", 0}}, {"", "y"}, 0},               // idle call before any line
        {{}, {}, 0},
    };
    for (const Case& c : cases) {
        KTRef<Scripted> s(new Scripted);
        s->reads = c.reads;
        Lines lines;
        EXPECT_EQ(KTStream__readLines(s.get(), ZRLOG_VERBOSE, collect, &lines), c.answer);
        EXPECT_EQ(lines.got, c.lines);
    }

    KTRef<Scripted> s(new Scripted);
    s->reads = {{"1\n2\n3\n", 0}};
    Lines lines;
    lines.stopAfter = 2;
    EXPECT_EQ(KTStream__readLines(s.get(), ZRLOG_VERBOSE, collect, &lines), 77);
    EXPECT_EQ(lines.got, (std::vector<std::string>{"1", "2"}));
}
