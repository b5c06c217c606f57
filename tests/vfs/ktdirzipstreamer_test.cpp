// The folder zip streamer over the plain-folder VFS, written into a pipe that cannot seek, and
// checked by independent readers of the archive format.
#include "vfs/ktdirzipstreamer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/ktiter.h"
#include "tests/support/testutil.h"
#include "tests/vfs/ktvfs_folder.h"
#include "tests/vfs/zip/zip_fixture.h"

namespace {

using qbtest::readFile;
using qbtest::runChild;
using qbtest::TempDir;
using qbtest::writeFile;

// A stream that hands every write to a callback (a pipe, or a string) and cannot seek.
class SinkStream : public KTObjImpl<IKTStream> {
  public:
    // The callback's result becomes the result of write unchanged: a byte count, or a negative
    // error code.
    explicit SinkStream(std::function<int(const void*, int)> sink) : sink_(std::move(sink)) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTSTREAM)
            return KTObj__answer(this, out);
        return ZR_ENOENT;
    }
    int read(void*, int) override { return ZR_EINVAL; }
    int write(const void* buf, int len) override { return sink_(buf, len); }
    // With seeking refused, the archive writer cannot go back to fill in a header, so sizes and
    // CRC must be known beforehand or follow the data.
    int64_t seek(int64_t, int) override { return ZR_EINVAL; }
    int sync() override { return 0; }
    int close() override { return 0; }
    int64_t sendTo(IKTStream* dst, int64_t size) override {
        return KTStream__genericSendTo(this, dst, size);
    }

  private:
    std::function<int(const void*, int)> sink_;
};

// The response buffer of the file server: 16 KiB written through to the sink.
KTRef<KTMemStream> responseOver(IKTStream* sink) {
    return KTRef<KTMemStream>(new KTMemStream(
        KTMEMSTREAM_WRITE | KTMEMSTREAM_WRITETHROUGH | KTMEMSTREAM_ALLOCATE, nullptr, 16384, sink));
}

struct Streamed {
    // The start value -1 keeps a step that was never reached from looking like success, which is
    // 0.
    int beginRc = -1, walkRc = -1, endRc = -1;
};

// Runs the streamer's three steps in order: begin, a walk that hands the streamer to the folder
// VFS as its visitor, and end. A failed step does not stop the next one, so a test can check each
// result by itself.
Streamed streamFolder(const std::string& root, const std::string& folderId, IKTStream* sink) {
    Streamed r;
    KTRef<KTVFSFolder> vfs;
    EXPECT_EQ(KTVFSFolder__new(vfs.put(), root.c_str(), "svc"), 0);
    KTRef<IKTMetadataFile> folder;
    EXPECT_EQ(vfs->getFileByID(nullptr, folderId.c_str(), 0, folder.put()), 0);
    // The ASSERT macros cannot be used in a function that returns a value, so a missing folder is
    // recorded by the EXPECT above and left here, before it is dereferenced.
    if (!folder) return r;
    KTRef<KTMemStream> response = responseOver(sink);
    KTRef<KTDirZipStreamer> zs;
    EXPECT_EQ(KTDirZipStreamer__create(zs.put(), response.get(), vfs.get(), nullptr, folder.get(),
                                       nullptr),
              0);
    r.beginRc = zs->begin(folder->getName(), vfs.get(), folder.get());
    r.walkRc = KTVFSFolder__walk(vfs.get(), folder.get(), zs.get());
    r.endRc = zs->end(vfs.get(), folder.get());
    return r;
}

// Streams into a pipe read by `tee archive | bsdtar -tvf -`; answers the bsdtar listing.
std::string streamThroughPipe(const std::string& root, const std::string& folderId,
                              const std::string& archive, Streamed* r) {
    std::string listing = archive + ".list";
    // tee keeps a copy of the very bytes bsdtar reads. The shell reports the status of the last
    // command in a pipeline, so the result is bsdtar's verdict. The paths stand in single quotes
    // and must not contain an apostrophe.
    std::string cmd = "tee '" + archive + "' | LC_ALL=C.UTF-8 bsdtar -tvf - > '" + listing + "'";
    FILE* pipe = popen(cmd.c_str(), "w");
    EXPECT_NE(pipe, nullptr);
    int fd = fileno(pipe);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), -1) << "the output must not be seekable";
    // Writes go straight to the descriptor and bypass the FILE buffer. A short write is reported
    // as its real count, not as the length asked for.
    KTRef<SinkStream> sink(new SinkStream([fd](const void* b, int n) {
        ssize_t w = ::write(fd, b, size_t(n));
        return w < 0 ? int(ZR_EIO) : int(w);
    }));
    *r = streamFolder(root, folderId, sink.get());
    // Closing gives the readers their end of input and waits for them, so the listing is complete
    // when it is read below. The sink's descriptor is invalid from here on.
    EXPECT_EQ(pclose(pipe), 0) << "bsdtar rejected the archive";
    return readFile(listing);
}

// Entry names, methods and the whole check of python's reader; with "descriptors" after the
// archive, every file entry must carry general purpose bit 3 (a data descriptor) and no folder.
const char* kPyCheck = R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for i in z.infolist():
    assert i.compress_type == 0, i.filename
    if sys.argv[2:] == ['descriptors']:
        assert bool(i.flag_bits & 8) != i.filename.endswith('/'), i.filename
    print(i.filename)
)";

TEST(KTDirZipStreamer, FolderTreeStreamsIntoAPipeAndUnpacksToTheSameFolder) {
    TempDir src("qbzipsrc");
    namespace fs = std::filesystem;
    std::string top = src / "Photos";
    fs::create_directories(top + "/Sub/Deeper");
    fs::create_directories(top + "/Empty");
    fs::create_directories(top + "/.private");
    writeFile(top + "/a.jpg", "jpeg bytes");
    // At 300003 bytes this file does not fit into the 16384 byte response buffer, so it has to
    // pass through in several parts.
    writeFile(top + "/Sub/b.jpg", std::string(300000, 'b') + "end");
    writeFile(top + "/Sub/Deeper/empty.txt", "");
    writeFile(top + "/.hidden", "not shown");
    writeFile(top + "/.private/x", "not shown");
    // Hostile and non-ASCII names (the folder VFS refuses control characters and "\").
    const std::vector<std::string> names = {
        "Ünïcødé 日本語.txt", "quote\"and'apostrophe", "$(touch pwned);`x`", "-rf --help",
        "spaces  and.dots..", "emoji 📷.bin",           "%41%2F.txt",         "C:colon*star?.txt",
    };
    // Each body repeats its file's name, so the final diff notices contents stored under another
    // name. "%41%2F.txt" would turn into "A/.txt" if something on the way decoded it.
    for (const std::string& n : names) writeFile(top + "/Sub/" + n, "body of " + n);

    TempDir work("qbzipout");
    std::string archive = work / "out.zip";
    Streamed r;
    std::string listing = streamThroughPipe(src.path(), "Photos", archive, &r);
    EXPECT_EQ(r.beginRc, 0);
    EXPECT_EQ(r.walkRc, 0);
    EXPECT_EQ(r.endRc, 0);
    EXPECT_NE(listing.find("Photos/Sub/b.jpg"), std::string::npos) << listing;

    // bsdtar saw the archive front to back on a pipe. These readers open the saved copy and can
    // seek, so they also check the central directory at its end.
    runChild(qbtest::inUtf8Locale({"unzip", "-tq", archive}));
    runChild(qbtest::inUtf8Locale({"7z", "t", archive}));
    std::string entries = runChild({"python3", "-c", kPyCheck, archive});
    EXPECT_NE(entries.find("Photos/a.jpg\n"), std::string::npos);
    EXPECT_NE(entries.find("Photos/Empty/\n"), std::string::npos);
    EXPECT_NE(entries.find("Photos/Sub/Ünïcødé 日本語.txt\n"), std::string::npos);
    // The newline makes this match only an entry for the folder itself; "Photos/Sub/b.jpg" has
    // more text after the slash.
    EXPECT_EQ(entries.find("Photos/Sub/\n"), std::string::npos)
        << "a folder with files has no entry";
    EXPECT_EQ(entries.find(".hidden"), std::string::npos);
    // Walk order: a folder's contents come before what follows the folder itself.
    EXPECT_LT(entries.find("Photos/Sub/b.jpg"), entries.find("Photos/a.jpg"));

    std::string out = work / "unpacked";
    runChild(qbtest::inUtf8Locale({"unzip", "-q", archive, "-d", out}));
    // The exclusion drops the dot names, which the source has and the archive must not. Empty
    // folders and the empty file are compared too.
    runChild({"diff", "-r", "-x", ".*", top, out + "/Photos"});
}

TEST(KTDirZipStreamer, AnEmptyFolderGivesItsOwnDirectoryEntry) {
    TempDir src("qbzipsrc");
    std::filesystem::create_directories(src / "Nothing");
    std::string body;
    KTRef<SinkStream> sink(new SinkStream([&body](const void* b, int n) {
        body.append(static_cast<const char*>(b), size_t(n));
        return n;
    }));
    Streamed r = streamFolder(src.path(), "Nothing", sink.get());
    EXPECT_EQ(r.endRc, 0);
    TempDir work("qbzipout");
    writeFile(work / "e.zip", body);
    // Comparing the whole output proves that there is exactly one entry; its trailing slash marks
    // it as a directory.
    EXPECT_EQ(runChild({"python3", "-c", kPyCheck, work / "e.zip"}), "Nothing/\n");
}

// The file is changed after its header (size and CRC) has gone out and while its data is read.
struct ChangeCase {
    const char* what;
    std::function<void(const std::string&)> change;
};

// The changes made to a file of `size` bytes.
std::vector<ChangeCase> changeCases(size_t size) {
    // The first change keeps the size, so comparing sizes alone would miss it. The size must
    // exceed 100000, or the last change would not shorten the file. For 5242880 bytes the new tail
    // starts at 5242876.
    return {
        {"same size, new tail",
         [size](const std::string& p) {
             FILE* f = fopen(p.c_str(), "r+b");
             fseek(f, long(size - 4), SEEK_SET);
             fwrite("XXXX", 1, 4, f);
             fclose(f);
         }},
        {"grown", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more bytes"; }},
        {"cut short", [](const std::string& p) { std::filesystem::resize_file(p, 100000); }},
    };
}

TEST(KTDirZipStreamer, AFileChangedWhileStreamingFailsTheArchive) {
    // A file changed a moment ago is read twice, and the change falls between the reads of its
    // data (the first piece goes out together with the header).
    const size_t kSize = size_t(5) << 20;
    const std::vector<ChangeCase> cases = changeCases(kSize);
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder for each case, so that one change does not carry over into the next.
        TempDir src("qbzipsrc");
        std::filesystem::create_directories(src / "Docs");
        std::string victim = src / "Docs/victim.bin";
        writeFile(victim, std::string(kSize, 'v'));
        writeFile(src / "Docs/other.txt", "fine");
        std::string body;
        bool changed = false;
        KTRef<SinkStream> sink(new SinkStream([&](const void* b, int n) {
            body.append(static_cast<const char*>(b), size_t(n));
            // The file's name shows up in the output once its header has been written. The change
            // is then made inside the sink's write call, which fixes its place in the stream
            // without a second thread or a delay. The flag makes it happen once.
            if (!changed && body.find("Docs/victim.bin") != std::string::npos) {
                changed = true;
                c.change(victim);
            }
            return n;
        }));
        Streamed r = streamFolder(src.path(), "Docs", sink.get());
        // Without this check, a name that was never found would leave the file untouched and hide
        // why the next line failed.
        EXPECT_TRUE(changed);
        EXPECT_EQ(r.endRc, ZIP_ER_INCONS);
    }
}

// The i / 251 term shifts the pattern, which would otherwise repeat every 256 bytes: positions 0,
// 256 and 1048576 hold 0, 1 and 81. A piece that is lost, repeated or swapped therefore shows up
// in a comparison.
std::string pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = char((i * 7 + i / 251) & 0xFF);
    return s;
}

// Bytes this thread has asked read calls for so far.
uint64_t bytesReadByThisThread() {
    // The kernel's rchar counts bytes returned by read calls even when they come from the page
    // cache. If the field is absent the answer is 0, and the lower bound in the test below fails
    // instead of passing unnoticed.
    const std::string io = readFile("/proc/thread-self/io");
    const size_t at = io.find("rchar: ");
    return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

TEST(KTDirZipStreamer, SettledFilesAreReadOnceAndLaterChangesFail) {
    namespace fs = std::filesystem;
    TempDir src("qbzipsrc");
    fs::create_directories(src / "Once/Sub");
    fs::create_directories(src / "Once/Empty");
    const std::vector<std::pair<std::string, size_t>> files = {
        {"small.txt", 17},
        {"empty", 0},
        {"Ünïcødé 日本語.bin", size_t(1) << 20},  // one piece of the archive's copy exactly
        {"piece+1.bin", (size_t(1) << 20) + 1},
        {"Sub/mid.bin", 300000},
        {"Sub/big.bin", (size_t(8) << 20) + 3},
    };
    uint64_t total = 0;
    for (const auto& [name, size] : files) {
        writeFile(src / ("Once/" + name), pattern(size));
        total += size;
    }
    // Victims larger than one piece: the change comes after the first piece went out.
    const size_t kVictim = (size_t(3) << 20) + 5;
    const std::vector<ChangeCase> cases = changeCases(kVictim);
    for (size_t i = 0; i < cases.size(); ++i) {
        fs::create_directories(src / ("Change" + std::to_string(i)));
        writeFile(src / ("Change" + std::to_string(i) + "/victim.bin"), pattern(kVictim));
        writeFile(src / ("Change" + std::to_string(i) + "/other.txt"), "fine");
    }
    // All files, the victims included, are written before this one wait: a later write would make
    // a file recent again, and recent files are read twice.
    ziptest::waitUntilSettled(src.path(), KTDirZipStreamer::kSettleSeconds);

    TempDir work("qbzipout");
    std::string archive = work / "once.zip";
    Streamed r;
    // The two readings enclose just the streaming. bsdtar's own reads belong to another process
    // and do not count here.
    const uint64_t readBefore = bytesReadByThisThread();
    std::string listing = streamThroughPipe(src.path(), "Once", archive, &r);
    const uint64_t read = bytesReadByThisThread() - readBefore;
    EXPECT_EQ(r.endRc, 0);
    EXPECT_GE(read, total);
    // The files hold 10785781 bytes and the limit is 16178671, while reading everything twice
    // would take 21571562. The slack covers small extra reads, such as the listing and the counter
    // itself.
    EXPECT_LT(read, total + total / 2) << "files were read more than once";
    EXPECT_NE(listing.find("Once/Sub/big.bin"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Once/Empty/"), std::string::npos) << listing;
    runChild(qbtest::inUtf8Locale({"unzip", "-tq", archive}));
    runChild(qbtest::inUtf8Locale({"7z", "t", archive}));
    runChild(qbtest::inUtf8Locale({"bsdtar", "-tf", archive}));
    // A file read once has its CRC only after its data has gone out, so it must come in a
    // descriptor behind the data; the empty file is held to this as well.
    std::string entries = runChild({"python3", "-c", kPyCheck, archive, "descriptors"});
    EXPECT_NE(entries.find("Once/Ünïcødé 日本語.bin\n"), std::string::npos) << entries;
    EXPECT_NE(entries.find("Once/empty\n"), std::string::npos) << entries;
    std::string out = work / "unpacked";
    runChild(qbtest::inUtf8Locale({"unzip", "-q", archive, "-d", out}));
    runChild({"diff", "-r", src / "Once", out + "/Once"});

    // The file is changed after its header and first piece have gone out.
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        std::string folder = "Change" + std::to_string(i);
        std::string victim = src / (folder + "/victim.bin");
        std::string body;
        bool changed = false;
        KTRef<SinkStream> sink(new SinkStream([&](const void* b, int n) {
            body.append(static_cast<const char*>(b), size_t(n));
            if (!changed && body.find(folder + "/victim.bin") != std::string::npos) {
                changed = true;
                cases[i].change(victim);
            }
            return n;
        }));
        // A descriptor is written after the data, so its CRC could match even a mixture of old and
        // new content. The change must still be reported by end.
        Streamed c = streamFolder(src.path(), folder, sink.get());
        EXPECT_TRUE(changed);
        EXPECT_EQ(c.endRc, ZIP_ER_INCONS);
    }
}

TEST(KTDirZipStreamer, ANameThatIsNotUtf8IsRefusedAndTheRestStreams) {
    TempDir src("qbzipsrc");
    std::filesystem::create_directories(src / "Mixed");
    // The bytes FF and FE cannot occur in UTF-8, so this name is invalid however it is cut.
    writeFile(src / "Mixed/bad\xff\xfe.txt", "latin-1 name");
    writeFile(src / "Mixed/good.txt", "fine");
    std::string body;
    KTRef<SinkStream> sink(new SinkStream([&body](const void* b, int n) {
        body.append(static_cast<const char*>(b), size_t(n));
        return n;
    }));
    Streamed r = streamFolder(src.path(), "Mixed", sink.get());
    // The refusal shows in the walk's result alone; end still succeeds and completes an archive of
    // the remaining files.
    EXPECT_EQ(r.walkRc, -1);
    EXPECT_EQ(r.endRc, 0);
    TempDir work("qbzipout");
    writeFile(work / "m.zip", body);
    // The exact output shows that the refused file left no entry, not even under an altered name.
    EXPECT_EQ(runChild({"python3", "-c", kPyCheck, work / "m.zip"}), "Mixed/good.txt\n");
}

}  // namespace
