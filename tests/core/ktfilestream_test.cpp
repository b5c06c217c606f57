/*
 * Exercises file streams on real files in a temporary directory: opening by flags, reading,
 * writing and seeking, temporary files, permissions, and opens confined to a root directory.
 * Streams come back through an out pointer, are closed, and are then released with dnref() or by a
 * KTRef. The last tests install a fault hook that makes file reads or writes fail on demand, to
 * check which error comes back and what is left on disk.
 */
#include "core/ktfilestream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/ktproperties_posix.h"
#include "runtime/ktfile.h"
#include "runtime/zrfault.h"
#include "tests/support/testutil.h"

namespace {

class FileStreamTest : public ::testing::Test {
  protected:
    std::string path(const char* name) const { return dir_ + "/" + name; }
    // A failed assertion here ends only this helper, not the test that called it.
    void writeFile(const std::string& p, const std::string& text) {
        FILE* f = fopen(p.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    // Must stay ahead of `dir_`: members are initialised in the order they are declared, and
    // `dir_` reads the path from this one.
    qbtest::TempDir tmp_{"ktfilestream"};
    std::string dir_ = tmp_.path();
};

bool exists(const std::string& p) {
    return access(p.c_str(), F_OK) == 0;
}

TEST_F(FileStreamTest, OpenFlagsTable) {
    writeFile(path("have"), "0123456789");
    // Each row that starts from a missing file uses a name of its own, so a file created by one
    // row cannot change the next. 0x1 leaves a missing file missing while 0x1001 creates it, and
    // the rows answering -1 must create nothing.
    struct Case {
        const char* name;
        unsigned flags;
        int rc;
        bool existsAfter;
    } cases[] = {
        {"missing1", 0x1, ZR_ENOENT, false}, {"missing2", 0x1001, 0, true},
        {"have", 0x5001, ZR_EEXIST, true},   {"missing3", 0x7002, -1, false},
        {"missing4", 0x0, -1, false},        {"missing5", 0x10000002, ZR_ENOENT, false},
        {"missing6", 0x10001002, 0, true},   {"nodir/x", 0x1001, ZR_ENOENT, false},
    };
    for (const Case& c : cases) {
        // Starts from a pointer that is not null, so the check below proves that a failed open
        // stores null itself.
        IKTStream* s = reinterpret_cast<IKTStream*>(0x1);
        int rc = KTStreamWin32__open(&s, path(c.name).c_str(), c.flags);
        EXPECT_EQ(rc, c.rc) << c.name;
        EXPECT_EQ(exists(path(c.name)), c.existsAfter) << c.name;
        if (rc == 0) {
            ASSERT_NE(s, nullptr);
            s->close();
            s->dnref();
        } else {
            EXPECT_EQ(s, nullptr) << c.name;
        }
    }
}

TEST_F(FileStreamTest, AccessDeniedIsMinus17) {
    // Root is not held back by mode bits, so the open below would succeed.
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    writeFile(path("locked"), "x");
    chmod(path("locked").c_str(), 0);
    IKTStream* s = nullptr;
    EXPECT_EQ(KTStreamWin32__open(&s, path("locked").c_str(), 0x1), ZR_EACCES);
}

TEST_F(FileStreamTest, ReadWriteSeekAndTruncate) {
    IKTStream* s = nullptr;
    ASSERT_EQ(KTStreamWin32__open(&s, path("f").c_str(), 0x3003), 0);
    EXPECT_EQ(s->write("0123456789", 10), 10);
    EXPECT_EQ(s->seek(0, KTSTREAM_SEEK_END), 10);
    EXPECT_EQ(s->seek(2, KTSTREAM_SEEK_SET), 2);
    EXPECT_EQ(s->seek(3, KTSTREAM_SEEK_CUR), 5);
    char buf[16] = {};
    // Sixteen bytes are asked for at position 5 of a 10-byte file: the read returns the 5 that
    // remain, and the next one returns 0 for the end.
    EXPECT_EQ(s->read(buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "56789");
    EXPECT_EQ(s->read(buf, sizeof buf), 0);
    // An unknown origin is refused.
    EXPECT_EQ(s->seek(0, 9), -1);
    EXPECT_EQ(s->sync(), 0);
    EXPECT_EQ(s->close(), 0);
    // Closing twice is allowed, while reading after the close answers -1. The object itself lives
    // on until dnref().
    EXPECT_EQ(s->close(), 0);
    EXPECT_EQ(s->read(buf, 1), -1);
    s->dnref();

    // Truncate without create empties an existing file.
    ASSERT_EQ(KTStreamWin32__open(&s, path("f").c_str(), 0x2002), 0);
    EXPECT_EQ(s->seek(0, KTSTREAM_SEEK_END), 0);
    s->close();
    s->dnref();
}

TEST_F(FileStreamTest, FacesReserveSpaceAndFileName) {
    std::string p = path("n\xC3\xA4me");  // a two-byte character counts one UTF-16 unit
    IKTStream* s = nullptr;
    ASSERT_EQ(KTStreamWin32__open(&s, p.c_str(), 0x1003), 0);
    IKTFileStream* named = nullptr;
    ASSERT_EQ(s->getifc(KTTYPE_IID_IKTFILESTREAM, reinterpret_cast<void**>(&named)), 0);
    char buf[512];
    // The result is a length in UTF-16 units, one less than the byte count because "ä" takes two
    // bytes in UTF-8 but one unit.
    EXPECT_EQ(named->getFileName(buf, sizeof buf), static_cast<int>(p.size()) - 1);
    EXPECT_EQ(std::string(buf), p);
    // A short buffer gets what fits, here 3 bytes and the terminator, and the result is still the
    // full length, so a caller can detect the cut.
    EXPECT_EQ(named->getFileName(buf, 4), static_cast<int>(p.size()) - 1);
    EXPECT_EQ(std::string(buf), p.substr(0, 3));
    named->dnref();

    IKTStreamSpaceAlloc* space = nullptr;
    ASSERT_EQ(s->getifc(KTTYPE_IID_IKTSTREAMSPACEALLOC, reinterpret_cast<void**>(&space)), 0);
    // Reserving makes the file that long, as the size below shows, yet leaves the stream's
    // position at 0.
    EXPECT_EQ(space->reserveSpace(1048576), 0);
    EXPECT_EQ(s->seek(0, KTSTREAM_SEEK_CUR), 0);
    EXPECT_EQ(space->reserveSpace(-1), ZR_EIO);
    space->dnref();
    KTFile_stat_s st;
    ASSERT_EQ(KTFile__stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.size, 1048576);

    void* other = nullptr;
    EXPECT_EQ(s->getifc(KTTYPE_IID_IKTMAP, &other), ZR_ENOENT);
    s->close();
    s->dnref();
}

TEST_F(FileStreamTest, TempStreamDeletesUnlessNamed) {
    IKTStream* s = nullptr;
    // Without a buffer for the name the file belongs to the stream and is gone after close(), even
    // before the last reference is dropped.
    ASSERT_EQ(KTStreamWin32Temp__new(&s, 0x3, nullptr, 0), 0);
    IKTFileStream* named = nullptr;
    ASSERT_EQ(s->getifc(KTTYPE_IID_IKTFILESTREAM, reinterpret_cast<void**>(&named)), 0);
    char tempPath[512];
    ASSERT_GT(named->getFileName(tempPath, sizeof tempPath), 0);
    named->dnref();
    EXPECT_NE(strstr(tempPath, "/xxj_"), nullptr);
    struct stat st;
    ASSERT_EQ(stat(tempPath, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(s->write("abc", 3), 3);
    EXPECT_EQ(s->seek(0, KTSTREAM_SEEK_SET), 0);
    char buf[4] = {};
    EXPECT_EQ(s->read(buf, 3), 3);
    EXPECT_EQ(s->close(), 0);
    EXPECT_FALSE(exists(tempPath));
    s->dnref();

    char kept[512];
    // Handing in a buffer returns the path and leaves the file in place after close(), so removing
    // it falls to the caller.
    ASSERT_EQ(KTStreamWin32Temp__new(&s, 0x3, kept, sizeof kept), 0);
    s->close();
    s->dnref();
    EXPECT_TRUE(exists(kept));
    unlink(kept);

    EXPECT_EQ(KTStreamWin32Temp__new(&s, 0x0, nullptr, 0), -1);
}

TEST_F(FileStreamTest, ModeBitsSetTheNewFilesPermissions) {
    // The mask belongs to the whole process, so it is fixed for known results and put back at the
    // end. It turns the default 0666 into 0644, while 0600 and 0640 have no bits that 022 would
    // clear.
    mode_t old = umask(022);
    struct {
        const char* name;
        unsigned flags;
        unsigned mode;
    } cases[] = {
        {"private", 0x1002 | KTSTREAM_O_MODE(0600), 0600},
        {"plain", 0x1002, 0644},
        {"group", 0x1002 | KTSTREAM_O_MODE(0640), 0640},
    };
    for (const auto& c : cases) {
        IKTStream* s = nullptr;
        ASSERT_EQ(KTStreamWin32__open(&s, path(c.name).c_str(), c.flags), 0) << c.name;
        s->close();
        s->dnref();
        struct stat st;
        ASSERT_EQ(stat(path(c.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode) << c.name;
    }
    umask(old);
}

TEST_F(FileStreamTest, OpenStreamPlainKindOnly) {
    writeFile(path("plain.txt"), "hello");
    IKTStream* s = nullptr;
    ASSERT_EQ(KTFile__openStream(&s, path("plain.txt").c_str(), 0, 0x1), 0);
    char buf[8] = {};
    EXPECT_EQ(s->read(buf, sizeof buf), 5);
    s->close();
    s->dnref();
    EXPECT_EQ(KTFile__openStream(&s, path("gone").c_str(), 0, 0x1), ZR_ENOENT);
    // The file exists, so -1 comes from the kind argument alone; kind 0 opened it above.
    EXPECT_EQ(KTFile__openStream(&s, path("plain.txt").c_str(), 1, 0x1), -1);
    EXPECT_EQ(s, nullptr);
}

TEST_F(FileStreamTest, BeneathRefusesLinksOutOfTheRoot) {
    std::string root = path("root");
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0700), 0);
    writeFile(root + "/sub/in.txt", "in");
    writeFile(path("secret.txt"), "out");
    // Four links: one climbs out by a relative path, one by an absolute path, one points at the
    // parent directory, and one stays inside the root.
    ASSERT_EQ(symlink("../secret.txt", (root + "/escape").c_str()), 0);
    ASSERT_EQ(symlink(path("secret.txt").c_str(), (root + "/abs").c_str()), 0);
    ASSERT_EQ(symlink("..", (root + "/up").c_str()), 0);
    ASSERT_EQ(symlink("sub/in.txt", (root + "/inside").c_str()), 0);
    // What counts is where a path ends up, not whether it contains a link: "inside" opens, while
    // "up/secret.txt" and "sub/../../secret.txt" are refused. A file merely missing below the root
    // still answers ZR_ENOENT, not ZR_EACCES.
    struct Case {
        std::string p;
        unsigned flags;
        int rc;
    } cases[] = {
        {root + "/sub/in.txt", 0x1, 0},
        {root + "/inside", 0x1, 0},
        {root + "/escape", 0x1, ZR_EACCES},
        {root + "/abs", 0x1, ZR_EACCES},
        {root + "/up/secret.txt", 0x1, ZR_EACCES},
        {root + "/sub/../../secret.txt", 0x1, ZR_EACCES},
        {path("secret.txt"), 0x1, ZR_EACCES},
        {root + "/up/new.txt", 0x1002 | 0x1, ZR_EACCES},
        {root + "/sub/new.txt", 0x1003, 0},
        {root + "/sub/missing", 0x1, ZR_ENOENT},
    };
    for (const Case& c : cases) {
        IKTStream* s = nullptr;
        EXPECT_EQ(KTStreamWin32__openBeneath(&s, root.c_str(), c.p.c_str(), c.flags), c.rc) << c.p;
        if (s) {
            s->close();
            s->dnref();
        }
    }
    // "up/new.txt" would have landed here, so the refusal has to come before the file is created.
    EXPECT_FALSE(exists(path("new.txt")));

    IKTStream* s = nullptr;
    ASSERT_EQ(KTFile__openStreamBeneath(&s, root.c_str(), (root + "/inside").c_str(), 0, 0x1), 0);
    s->close();
    s->dnref();
    EXPECT_EQ(KTFile__openStreamBeneath(&s, root.c_str(), (root + "/escape").c_str(), 0, 0x1),
              ZR_EACCES);
    EXPECT_EQ(KTFile__openStreamBeneath(&s, root.c_str(), (root + "/inside").c_str(), 2, 0x1), -1);
}

// Plain reads below a kept root share one descriptor: each stream reads and seeks at its own
// position, refuses writes, and closing one leaves the other reading.
TEST_F(FileStreamTest, ReadsBelowAKeptRootShareADescriptorAtTheirOwnPositions) {
    writeFile(path("f"), "0123456789");
    KTFileRoot_s* root = nullptr;
    ASSERT_EQ(KTFileRoot__new(&root, dir_.c_str()), 0);
    IKTStream* a = nullptr;
    IKTStream* b = nullptr;
    ASSERT_EQ(KTStreamWin32__openBeneathRoot(&a, root, "f", path("f").c_str(), 0x1, 0, nullptr), 0);
    ASSERT_EQ(KTStreamWin32__openBeneathRoot(&b, root, "f", path("f").c_str(), 0x1, 0, nullptr), 0);
    const int fd = dynamic_cast<KTStreamWin32*>(a)->getDescriptor();
    EXPECT_EQ(dynamic_cast<KTStreamWin32*>(b)->getDescriptor(), fd);
    char buf[16] = {};
    // Moves only b: a still reads "012" from the start, and b then reads "67" from 6.
    EXPECT_EQ(b->seek(6, KTSTREAM_SEEK_SET), 6);
    EXPECT_EQ(a->read(buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "012");
    EXPECT_EQ(b->read(buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "67");
    // a stands at 3 after its read, so two further is 5.
    EXPECT_EQ(a->seek(2, KTSTREAM_SEEK_CUR), 5);
    EXPECT_EQ(a->read(buf, 1), 1);
    EXPECT_EQ(buf[0], '5');
    EXPECT_EQ(b->seek(-1, KTSTREAM_SEEK_END), 9);
    // Eleven back from the end of 10 bytes would be -1. The seek is refused and b stays at 9, as
    // its next read shows.
    EXPECT_EQ(b->seek(-11, KTSTREAM_SEEK_END), -1);
    EXPECT_EQ(a->write("x", 1), -1);
    EXPECT_EQ(a->close(), 0);
    EXPECT_EQ(a->read(buf, 1), -1);
    a->dnref();
    // a is closed by now, so this read works only if the shared descriptor stays open while b uses
    // it.
    EXPECT_EQ(b->read(buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], '9');
    EXPECT_EQ(b->read(buf, sizeof buf), 0);
    b->dnref();
    // A write open is a stream of its own descriptor, as before.
    ASSERT_EQ(KTStreamWin32__openBeneathRoot(&a, root, "f", path("f").c_str(), 0x3, 0, nullptr), 0);
    EXPECT_EQ(dynamic_cast<KTStreamWin32Shared*>(a), nullptr);
    EXPECT_EQ(a->write("ab", 2), 2);
    a->close();
    a->dnref();
    KTFileRoot__free(root);
}

// A disk that fills up: file writes pass until `room` bytes have gone out (the one that
// crosses the limit is cut short), then every write fails with ENOSPC.
struct FullDisk {
    size_t room;
    size_t written = 0;
    // Returns 0 to let an operation through, a negative errno to fail it, or the number of bytes a
    // write may put out. With `room` 10, a write of 16 gets 10, and the next finds nothing left
    // and gets -ENOSPC.
    static int hook(void* context, int op, int, size_t length) {
        auto* disk = static_cast<FullDisk*>(context);
        if (op != ZRFAULT_FILE_WRITE) return 0;
        size_t left = disk->room - disk->written;
        if (left == 0) return -ENOSPC;
        size_t now = length < left ? length : left;
        disk->written += now;
        return static_cast<int>(now);
    }
};

// Installs a fault hook for one scope.
struct FaultScope {
    // There is one hook at a time, and the destructor clears it instead of restoring an earlier
    // one, so scopes must not be nested. The context has to outlive the scope, which declaring it
    // first ensures.
    FaultScope(zrfault_fn hook, void* context) { zrfault__set(hook, context); }
    ~FaultScope() { zrfault__set(nullptr, nullptr); }
};

using qbtest::readFile;

TEST_F(FileStreamTest, FullDiskMidWriteAnswersNoSpaceAfterTheShortPart) {
    IKTStream* s = nullptr;
    ASSERT_EQ(KTStreamWin32__open(&s, path("out").c_str(), 0x3002), 0);
    KTRef<IKTStream> stream(s);
    FullDisk disk{10};
    FaultScope fault(&FullDisk::hook, &disk);
    // The short write reports the 10 bytes that went out and no error; the full disk shows only on
    // the following call.
    EXPECT_EQ(stream->write("0123456789abcdef", 16), 10);
    EXPECT_EQ(stream->write("abcdef", 6), ZR_ENOSPC);
    stream->close();
    EXPECT_EQ(readFile(path("out")), "0123456789");
}

TEST_F(FileStreamTest, FullDiskDuringStoreWriteKeepsTheOldFile) {
    const std::string file = path("store.conf");
    KTPropertiesPOSIX* raw = nullptr;
    ASSERT_EQ(KTPropertiesPOSIX__newForFile(&raw, file.c_str(), 0, nullptr), 0);
    KTRef<KTPropertiesPOSIX> store(raw);
    ASSERT_EQ(store->setString("name", "old"), 0);
    const std::string before = readFile(file);
    // Makes sure the saved text really holds the old value, so that the later comparison cannot
    // pass on two empty strings.
    ASSERT_NE(before.find("name=old"), std::string::npos);

    std::string big(20000, 'v');
    // Less than the 20000-byte value, so the disk fills up in the middle of the write.
    FullDisk disk{4096};
    {
        FaultScope fault(&FullDisk::hook, &disk);
        EXPECT_EQ(store->setString("name", big.c_str()), ZR_ENOSPC);
    }
    EXPECT_EQ(readFile(file), before);
    // Only store.conf may be left in the directory.
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1) << "the half-written file is removed";
}

TEST_F(FileStreamTest, DeviceErrorMidReadAnswersIoError) {
    writeFile(path("in"), "0123456789");
    IKTStream* s = nullptr;
    ASSERT_EQ(KTStreamWin32__open(&s, path("in").c_str(), 0x1), 0);
    KTRef<IKTStream> stream(s);
    char buf[4];
    ASSERT_EQ(stream->read(buf, 4), 4);
    {
        // A lambda that captures nothing converts to the plain function pointer the hook needs.
        FaultScope fault(
            [](void*, int op, int, size_t) { return op == ZRFAULT_FILE_READ ? -EIO : 0; }, nullptr);
        EXPECT_EQ(stream->read(buf, 4), ZR_EIO);
    }
    // The failed read did not move the position: 6 bytes remain after the first read, and had
    // another 4 been skipped, only 2 would come back here.
    EXPECT_EQ(stream->read(buf, 4), 4);
}

}  // namespace
