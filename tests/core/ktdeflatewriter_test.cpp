/*
 * Checks that KTDeflateWriter turns written bytes into one complete gzip member on its child
 * stream. The first and last two tests use a counting child in memory, to see how often sync and
 * close reach it and what a failed write does. The other one writes a real file and has gzip and
 * Python read it back, so the format is judged by independent readers. The order of calls matters:
 * the first sync finishes the member, and writes after it are refused.
 */
#include "core/ktdeflatewriter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/ktfilestream.h"

namespace {

// Counts syncs and closes and can be told to fail writes.
class CountingStream : public KTObjImpl<IKTStream> {
  public:
    int getifc(unsigned, void**) override { return ZR_ENOENT; }
    int read(void*, int) override { return ZR_EINVAL; }
    // Takes at most 7 bytes per call, so 18 bytes need three calls of 7, 7 and 4. The failure flag
    // is looked at on each call, which lets a test break the stream halfway.
    int write(const void* buf, int len) override {
        if (failWrites) return ZR_EIO;
        int n = len > 7 ? 7 : len;  // short writes must be continued
        data.append(static_cast<const char*>(buf), static_cast<size_t>(n));
        return n;
    }
    int64_t seek(int64_t, int) override { return ZR_EINVAL; }
    int sync() override {
        ++syncs;
        return 0;
    }
    int close() override {
        ++closes;
        return 0;
    }
    int64_t sendTo(IKTStream*, int64_t) override { return ZR_EINVAL; }
    std::string data;
    bool failWrites = false;
    int syncs = 0;
    int closes = 0;
};

// Returns the command's standard output; status receives the raw value from pclose, which is 0
// only for a normal exit with code 0. If popen fails, status is left untouched, so the caller has
// to set it to a failure value first.
std::string runCapture(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}

TEST(KTDeflateWriterTest, ThreeBytesMakeOneGzipMemberAndSyncWritesTheTrailerOnce) {
    KTRef<CountingStream> child(new CountingStream);
    KTDeflateWriter* w = nullptr;
    ASSERT_EQ(KTDeflateWriter__new(&w, child.get()), 0);
    KTRef<KTDeflateWriter> writer(w);
    EXPECT_EQ(writer->write("abc", 3), 3);
    EXPECT_EQ(writer->sync(), 0);
    size_t size = child->data.size();
    EXPECT_EQ(writer->sync(), 0);
    EXPECT_EQ(child->data.size(), size);
    EXPECT_EQ(child->syncs, 1);
    EXPECT_EQ(writer->write("d", 1), ZR_ERANGE);
    EXPECT_EQ(writer->close(), 0);
    EXPECT_EQ(writer->close(), 0);
    EXPECT_EQ(child->closes, 1);
    // A gzip member has at least a 10-byte header and an 8-byte trailer; its first two bytes are
    // the fixed 1f 8b.
    ASSERT_GE(child->data.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(child->data[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(child->data[1]), 0x8b);

    z_stream zs{};
    // 31 is 15, the largest window, plus 16, which makes zlib accept only the gzip format.
    // Z_STREAM_END then also means that the checksum and length in the trailer matched.
    ASSERT_EQ(inflateInit2(&zs, 31), Z_OK);
    char out[16];
    zs.next_in = reinterpret_cast<Bytef*>(child->data.data());
    zs.avail_in = static_cast<uInt>(child->data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out);
    zs.avail_out = sizeof out;
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(std::string(out, zs.total_out), "abc");
    inflateEnd(&zs);
}

TEST(KTDeflateWriterTest, OutputAcceptedByGzipAndPython) {
    char name[512];
    IKTStream* file = nullptr;
    ASSERT_EQ(KTStreamWin32Temp__new(&file, 0x3, name, sizeof name), 0);
    KTRef<IKTStream> fileRef(file);
    KTDeflateWriter* w = nullptr;
    ASSERT_EQ(KTDeflateWriter__new(&w, file), 0);
    KTRef<KTDeflateWriter> writer(w);
    // Enough varied text to fill the 16 KiB output buffer several times.
    std::string expected;
    // A fixed seed gives the same text on each run. Random letters carry about 4.7 bits each, so
    // the roughly 61000 characters still take about 35 KB compressed, more than two full output
    // buffers.
    unsigned seed = 12345;
    for (int i = 0; i < 60000; ++i) {
        seed = seed * 1103515245u + 12345u;
        expected.push_back(static_cast<char>('a' + (seed >> 16) % 26));
        if (i % 61 == 0) expected.push_back('\n');
    }
    for (size_t at = 0; at < expected.size(); at += 10007) {
        int n = static_cast<int>(std::min<size_t>(10007, expected.size() - at));
        ASSERT_EQ(writer->write(expected.data() + at, n), n);
    }
    // No sync came before, so close itself has to write the remaining data and the trailer.
    EXPECT_EQ(writer->close(), 0);

    int status = -1;
    runCapture(std::string("gzip -t '") + name + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << "gzip -t refused the file";
    std::string py =
        "python3 -c \"import gzip,sys; sys.stdout.buffer.write(gzip.open(sys.argv[1])"
        ".read())\" '" +
        std::string(name) + "'";
    std::string inflated = runCapture(py, &status);
    EXPECT_EQ(status, 0);
    // Comparing inside EXPECT_TRUE keeps both long texts out of a failure message.
    EXPECT_TRUE(inflated == expected) << "python inflated " << inflated.size() << " bytes";
    unlink(name);
}

TEST(KTDeflateWriterTest, ChildWriteErrorIsReturnedAndCloseReportsTheDamage) {
    KTRef<CountingStream> child(new CountingStream);
    KTDeflateWriter* w = nullptr;
    ASSERT_EQ(KTDeflateWriter__new(&w, child.get()), 0);
    KTRef<KTDeflateWriter> writer(w);
    EXPECT_EQ(writer->write("abc", 3), 3);
    child->failWrites = true;
    // The bytes were accepted while the child still worked, so the error first shows when sync
    // pushes them out. Close repeats it, yet still closes the child.
    EXPECT_EQ(writer->sync(), ZR_EIO);
    EXPECT_EQ(writer->sync(), 0);  // only the first sync works
    EXPECT_EQ(writer->close(), ZR_EIO);
    EXPECT_EQ(child->closes, 1);
}

TEST(KTDeflateWriterTest, NoChildNoWriterAndRefusedCalls) {
    // Starts as a non-null value to prove that a failed creation sets the pointer to null.
    KTDeflateWriter* w = reinterpret_cast<KTDeflateWriter*>(0x1);
    EXPECT_EQ(KTDeflateWriter__new(&w, nullptr), -1);
    EXPECT_EQ(w, nullptr);
    KTRef<CountingStream> child(new CountingStream);
    ASSERT_EQ(KTDeflateWriter__new(&w, child.get()), 0);
    KTRef<KTDeflateWriter> writer(w);
    char b[4];
    EXPECT_EQ(writer->read(b, 4), ZR_EINVAL);
    EXPECT_EQ(writer->seek(0, 1), ZR_EINVAL);
    EXPECT_EQ(writer->sendTo(child.get(), -1), ZR_EINVAL);
    // Destruction without close still finishes the member and closes the child.
}

}  // namespace
