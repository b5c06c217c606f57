// The adapters both ways over a real folder: old -> new -> old answers as the original does,
// and each face keeps its own rules (walk refusals, kinds, resource names, options, read-only
// stream infos, confinement).
#include "vfs/ktvfsadapter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/ktstr.h"
#include "tests/support/testutil.h"
#include "tests/vfs/ktvfs_folder.h"

namespace {

// root: a/b.txt, a/sub/, photo.jpg (with thumbnail and preview), link -> a folder outside.
class AdapterTest : public ::testing::Test {
  protected:
    // Builds the chain that the tests compare: `folder` is the real old-style VFS, `rev` shows it
    // in the new form, and `round` turns that back into the old form. A call on `round` therefore
    // passes through both adapters before it reaches the disk.
    void SetUp() override {
        std::filesystem::create_directories(dir / "a/sub");
        std::filesystem::create_directories(outside / "x");
        qbtest::writeFile(dir / "a/b.txt", "hello");
        qbtest::writeFile(dir / "photo.jpg", std::string(1000, 'p'));
        std::filesystem::create_directories(dir / ".xjdata/1");
        std::filesystem::create_directories(dir / ".xjdata/2");
        // The content of each variant is the short name of its kind, so a read tells which variant
        // was really opened.
        qbtest::writeFile(dir / ".xjdata/1/photo.jpg", "tn");
        qbtest::writeFile(dir / ".xjdata/2/photo.jpg", "pv");
        qbtest::writeFile(outside / "x/secret", "secret");
        // The link leads to a folder that really holds x/secret, so a walk that followed it would
        // succeed and be noticed, instead of failing for want of a target.
        ASSERT_EQ(symlink(outside.path().c_str(), (dir / "link").c_str()), 0);
        ASSERT_EQ(KTVFSFolder__new(folder.put(), dir.path().c_str(), "svc"), 0);
        ASSERT_EQ(KTVFSBaseRevAdapter__new(rev.put(), nullptr, folder.get()), 0);
        ASSERT_EQ(KTVFSBaseAdapter__new(round.put(), rev.get()), 0);
    }

    // Returns the names in the order of the iterator, so comparing two lists compares the order
    // too.
    std::vector<std::string> childNames(IKTVFS* vfs, const char* id) {
        KTRef<IKTMetadataFile> file;
        EXPECT_EQ(vfs->getFileByID(nullptr, id, 0, file.put()), 0);
        KTRef<IKTIter> children;
        EXPECT_EQ(file->iterateChildren(children.put(), 0, nullptr, nullptr, 0, -1), 0);
        std::vector<std::string> names;
        for (;;) {
            // The tag names the wanted interface going in and may be changed by the call, so it is
            // set again for each item. Any non-zero answer ends the loop, which makes an error
            // look like the end of the list.
            unsigned tag = KTTYPE_IID_IKTMETADATAFILE;
            void* item = nullptr;
            if (children->getNext(&tag, &item) != 0) break;
            // The reference takes over the one that getNext handed out, so each child is released
            // at the end of its round.
            KTRef<IKTMetadataFile> child(static_cast<IKTMetadataFile*>(item));
            names.push_back(child->getName());
        }
        return names;
    }

    // Members are destroyed from last to first: the adapters go before the VFS they wrap, and the
    // temporary folders go after all of them.
    qbtest::TempDir dir{"vfsadapt"};
    qbtest::TempDir outside{"vfsoutside"};
    KTRef<KTVFSFolder> folder;
    KTRef<KTVFSBaseRevAdapter> rev;
    KTRef<KTVFSBaseAdapter> round;
};

}  // namespace

TEST_F(AdapterTest, OldNewOldAnswersAsTheOriginal) {
    // The ids cover the root, a folder, a nested file, a file with variants and an empty folder.
    for (const char* id : {"0", "a", "a/b.txt", "photo.jpg", "a/sub"}) {
        KTRef<IKTMetadataFile> original;
        KTRef<IKTMetadataFile> copy;
        ASSERT_EQ(folder->getFileByID(nullptr, id, 0, original.put()), 0) << id;
        ASSERT_EQ(round->getFileByID(nullptr, id, 0, copy.put()), 0) << id;
        EXPECT_STREQ(copy->getID(), original->getID());
        EXPECT_STREQ(copy->getName(), original->getName());
        EXPECT_EQ(copy->getFileType(), original->getFileType());
        if (original->getFileType() == KTVFS_TYPE_FILE) {
            EXPECT_STREQ(copy->getParentID(), original->getParentID());
            EXPECT_EQ(copy->getFileSize(), original->getFileSize()) << id;
            EXPECT_STREQ(copy->getMimeType(), original->getMimeType()) << id;
            EXPECT_EQ(copy->getModifiedTime(), original->getModifiedTime()) << id;
        }
    }
    EXPECT_EQ(childNames(round.get(), "0"), childNames(folder.get(), "0"));
    // The fixed list makes sure that the two equal lists above are also right: neither the link
    // nor ".xjdata" may appear.
    EXPECT_EQ(childNames(round.get(), "0"), (std::vector<std::string>{"a", "photo.jpg"}));
    EXPECT_STREQ(round->getVFSID(), "svc");
    EXPECT_STREQ(round->getVFSType(), "FS");

    // Content both ways through the round trip.
    KTRef<IKTMetadataFile> b;
    ASSERT_EQ(round->getFileByPath(nullptr, "a/b.txt", 0, nullptr, b.put(), nullptr, 0), 0);
    KTMemStream out(0x70003, nullptr, 64, nullptr);
    // Offset 1 and length 3 cut "ell" out of "hello", which shows that both numbers survive the
    // two adapters in the right order.
    EXPECT_EQ(round->pullStream(nullptr, b.get(), &out, 1, 3, 0), 0);
    void* bytes = nullptr;
    int length = 0;
    out.getBuffer(&bytes, &length);
    EXPECT_EQ(std::string(static_cast<char*>(bytes), size_t(length)), "ell");
    // The stream is opened for reading alone, so the cast never leads to a write into the literal.
    KTMemStream in(KTMEMSTREAM_READ, const_cast<char*>("WORLD!"), 6, nullptr);
    EXPECT_EQ(round->pushStream(nullptr, b.get(), &in, -1, 6, 0, nullptr), 0);
    // Read from the disk, not through the VFS, so that the push is known to have reached the real
    // file.
    EXPECT_EQ(qbtest::readFile(dir / "a/b.txt"), "WORLD!");

    // Creation: the reverse face creates through the old VFS; its files keep the read-only
    // createChild and removeChild of the new base, so the round trip's createObject and
    // deleteObject answer -27, while a file's own deletion goes through.
    EXPECT_EQ(round->createObject(nullptr, nullptr, "s", KTVFS_TYPE_SUBSTREAM, 0, nullptr, nullptr),
              ZR_EINVAL);
    // A folder is a type that can be created, so this answer comes from the read-only base,
    // whereas the substream above was refused for its type.
    EXPECT_EQ(
        round->createObject(nullptr, nullptr, "new", KTVFS_TYPE_DIRECTORY, 0, nullptr, nullptr),
        ZR_EROFS);
    KTRef<IKTVFSFile> newDir;
    // A null parent means the root. The next call passes the new folder as parent and no output,
    // so the created file is checked on the disk.
    ASSERT_EQ(rev->createFile(nullptr, "new", KTVFS_TYPE_DIRECTORY, nullptr, newDir.put()), 0);
    ASSERT_EQ(rev->createFile(newDir.get(), "f.txt", KTVFS_TYPE_FILE, nullptr, nullptr), 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "new/f.txt"));
    KTRef<IKTMetadataFile> root;
    KTRef<IKTMetadataFile> created;
    ASSERT_EQ(round->getFileByID(nullptr, "0", 0, root.put()), 0);
    ASSERT_EQ(round->getFileByID(nullptr, "new", 0, created.put()), 0);
    EXPECT_EQ(round->deleteObject(nullptr, root.get(), created.get(), 0), ZR_EROFS);
    // The refusal must come before anything is removed, so the file inside is checked to be still
    // there. With the recursive flag the same object then deletes the folder and its content.
    EXPECT_NE(created->deleteMetadata(0), 0);  // not empty
    EXPECT_TRUE(std::filesystem::exists(dir / "new/f.txt"));
    EXPECT_EQ(created->deleteMetadata(KTVFS_DELETE_RECURSIVE), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));
    // Objects that are no adapters of this VFS are refused.
    KTRef<IKTMetadataFile> plain;
    // This object comes from `folder` itself, so it has the right interface but is not one of the
    // adapter's own files. The answer is ZR_ENOENT and not ZR_EROFS: the arguments are checked
    // before the read-only rule.
    ASSERT_EQ(folder->getFileByID(nullptr, "a", 0, plain.put()), 0);
    EXPECT_EQ(round->deleteObject(nullptr, plain.get(), b.get(), 0), ZR_ENOENT);
}

// `missing` gets the unresolved rest only when the walk stops before the last component:
// "nope/b.txt" fails at its first part and is reported whole, while "a/nope" fails at its last
// part and leaves the text empty. Empty and "." components are skipped, so "/./a//sub/" finds
// a/sub, and letters match in either case.
TEST_F(AdapterTest, PathWalkRefusalsAndWhatIsMissing) {
    struct Case {
        const char* path;
        int rc;
        const char* missing;
        const char* found;
    } cases[] = {
        {"a/b.txt", 0, "", "a/b.txt"},
        {"/./a//sub/", 0, "", "a/sub"},
        {"A/B.TXT", 0, "", "a/b.txt"},
        {"nope/b.txt", ZR_ENOENT, "nope/b.txt", nullptr},
        {"a/nope", ZR_ENOENT, "", nullptr},
        {"../x", ZR_EINVAL, "", nullptr},
        {"a/../../x", ZR_EINVAL, "", nullptr},
        {"link/x/secret", ZR_ENOENT, "link/x/secret", nullptr},
    };
    // Both VFSs run through the same table, so the adapters can neither loosen a refusal nor
    // change its code.
    for (IKTVFS* vfs : {static_cast<IKTVFS*>(round.get()), static_cast<IKTVFS*>(folder.get())}) {
        for (const Case& c : cases) {
            char missing[64] = "";
            KTRef<IKTMetadataFile> object;
            EXPECT_EQ(vfs->getFileByPath(nullptr, c.path, 0, nullptr, object.put(), missing,
                                         sizeof(missing)),
                      c.rc)
                << c.path;
            EXPECT_STREQ(missing, c.missing) << c.path;
            if (c.found) {
                // The id has the spelling on the disk, not the one asked for: "A/B.TXT" gives
                // "a/b.txt". A missing object compares as "" and fails without a null access.
                EXPECT_STREQ(object ? object->getID() : "", c.found) << c.path;
            }
        }
        // Ids naming a link, climbing or holding a backslash never reach a path.
        for (const char* id : {"link", "link/x/secret", "a/../a", "a\\b.txt", "/a", ".xjdata/1"}) {
            KTRef<IKTMetadataFile> file;
            // Only a refusal is asked for, since the codes differ with the cause. "a/../a" and
            // ".xjdata/1" matter most: both would name an existing folder if they reached the
            // disk.
            EXPECT_NE(vfs->getFileByID(nullptr, id, 0, file.put()), 0) << id;
        }
    }
}

TEST_F(AdapterTest, ForwardFaceKindsAndNames) {
    KTRef<IKTMetadataFile> photo;
    ASSERT_EQ(round->getFileByID(nullptr, "photo.jpg", 0, photo.put()), 0);
    char name[64];
    EXPECT_EQ(photo->getResourceName(KTVFS_RES_TN, name, sizeof(name)), 15);
    EXPECT_STREQ(name, "XXJtn-photo.jpg");
    // The length is two letters of kind, nine of "photo.jpg" and four for "XXJ" and the dash, 15
    // in all. Without a buffer it is the same as with one.
    EXPECT_EQ(photo->getResourceName(KTVFS_RES_TN, nullptr, 0), 2 + 9 + 4);
    // The streaming kind exists but this file has no such variant, which gives ZR_ENOENT. The
    // number 6 is no kind at all and gives ZR_EINVAL.
    EXPECT_EQ(photo->getResourceName(KTVFS_RES_ST, name, sizeof(name)), ZR_ENOENT);
    EXPECT_EQ(photo->getResourceName(6, name, sizeof(name)), ZR_EINVAL);
    // The primary content is named by the bare id, without a prefix. Four bytes hold "pho" and the
    // terminator, yet the full length of 9 is returned.
    EXPECT_EQ(photo->getResourceName(0, name, 4), 9);
    EXPECT_STREQ(name, "pho");

    KTRef<IKTStream> stream;
    KTRef<IKTMetadataFileStreamInfo> info;
    EXPECT_EQ(photo->openMetadataFileStream(KTVFS_RES_PV, KTVFS_OPEN_READ, stream.put(), nullptr,
                                            nullptr, info.put()),
              0);
    char bytes[8] = "";
    // Eight bytes are asked for and two come back, so the read stops at the end of the variant and
    // not at the size of the 1000-byte photo.
    EXPECT_EQ(stream->read(bytes, sizeof(bytes)), 2);
    EXPECT_EQ(std::string(bytes, 2), "pv");
    stream->close();
    EXPECT_EQ(info->getResourceType(), KTVFS_RES_PV);
    EXPECT_EQ(photo->openMetadataFileStream(9, KTVFS_OPEN_READ, nullptr, nullptr, nullptr, nullptr),
              ZR_EINVAL);

    // The record comes from the new file's own new-form record.
    KTRef<IKTRPCSerializable> record;
    ASSERT_EQ(record.query(photo.get(), KTTYPE_IID_IKTRPCSERIALIZABLE), 0);
    const KTRPCField* fields = record->getRPCFields(nullptr);
    // The new-form table has the thumbnail at index 13 and writes it as id, slash and kind. An
    // index taken from the old form's table would read another field here.
    EXPECT_STREQ(fields[13].name, "thumbnail");
    EXPECT_GT(record->getRPCFieldText(13, name, sizeof(name)), 0);
    EXPECT_STREQ(name, "photo.jpg/tn");

    // A folder has no primary content: its stream and type answers say so.
    KTRef<IKTMetadataFile> a;
    ASSERT_EQ(round->getFileByID(nullptr, "a", 0, a.put()), 0);
    EXPECT_EQ(round->openStream(a.get(), KTVFS_OPEN_READ, stream.put()), ZR_ENOENT);
    EXPECT_EQ(a->setMimeType("x/y"), ZR_ENOENT);
    // The size has no way to report an error, so a folder answers 0, while opening it or setting
    // its type gives ZR_ENOENT.
    EXPECT_EQ(a->getFileSize(), 0);
    EXPECT_EQ(a->addChild(photo.get(), 0), ZR_ENOTIMPL);
    EXPECT_EQ(round->copyObject(nullptr, photo.get(), a.get(), "c", 0, nullptr, nullptr),
              ZR_ENOTIMPL);
    KTVFSStatFS st{};
    EXPECT_EQ(round->statFS(&st), ZR_ENOTIMPL);
    EXPECT_EQ(round->getVFSProperties(), nullptr);
    KTVFSContext ctx{};
    KTRef<IKTIter> found;
    EXPECT_EQ(round->advSearchFiles(&ctx, "name=x", nullptr, 0, -1, 0, found.put()), ZR_ENOTIMPL);
}

TEST_F(AdapterTest, ReverseFaceResourcesPropertiesAndChildren) {
    EXPECT_STREQ(rev->getVFSName(), std::filesystem::path(dir.path()).filename().c_str());
    KTRef<IKTVFSFile> photo;
    ASSERT_EQ(rev->getFileByID(nullptr, "photo.jpg", 0, photo.put()), 0);
    // A null output turns the call into a question whether the resource exists, with nothing to
    // release afterwards.
    EXPECT_EQ(photo->getResource(KTVFS_RES_TN, nullptr), 0);
    EXPECT_EQ(photo->getResource(KTVFS_RES_PV, nullptr), 0);
    EXPECT_EQ(photo->getResource(KTVFS_RES_HD, nullptr), ZR_ENOENT);
    EXPECT_EQ(photo->createResource(KTVFS_RES_HD, nullptr), ZR_ENOENT);
    EXPECT_EQ(KTVFSFile__getSize(photo.get()), 1000);

    // The store's own stream info is read-only; a resource made here is not.
    KTRef<IKTVFSResource> primary;
    ASSERT_EQ(photo->getResource(KTVFS_RES_PRIMARY, primary.put()), 0);
    // The value must be refused, not accepted and dropped, so that a caller learns that the
    // store's type was not changed.
    EXPECT_EQ(primary->setMimeType("image/x"), ZR_EROFS);
    KTRef<IKTVFSResource> made;
    EXPECT_EQ(photo->createResource(KTVFS_RES_ST, made.put()), 0);
    EXPECT_EQ(made->setMimeType("video/mp4"), 0);
    EXPECT_STREQ(made->getMimeType(), "video/mp4");
    EXPECT_EQ(made->getResourceType(), KTVFS_RES_ST);

    // Properties first, then the record's texts; a property wins over a field of its key.
    KTRef<IKTMetadataFile> old;
    ASSERT_EQ(folder->getFileByID(nullptr, "a/b.txt", 0, old.put()), 0);
    // The properties are set on the same object that the adapter is then built over, so the test
    // does not depend on a second lookup finding them.
    old->setProperty("title", "Greeting");
    old->setProperty("fileid", "from-property");
    KTRef<KTVFSBaseFileRevAdapter> b;
    ASSERT_EQ(KTVFSBaseFileRevAdapter__new(b.put(), folder.get(), old.get()), 0);
    KTRef<IKTMap> props;
    ASSERT_EQ(b->getProperties(props.put()), 0);
    EXPECT_STREQ(props->getString("title"), "Greeting");
    // The record would give "a/b.txt" for this key, so the other text shows that the property was
    // kept and not overwritten when the fields were added.
    EXPECT_STREQ(props->getString("fileid"), "from-property");
    EXPECT_STREQ(props->getString("name"), "b.txt");
    // The size is that of "hello". SetUp writes the file anew for each test, so the six bytes
    // pushed in the round trip test do not show here.
    EXPECT_STREQ(props->getString("size"), "5");

    KTRef<IKTVFSFile> folderA;
    ASSERT_EQ(rev->getFileByID(nullptr, "a", 0, folderA.put()), 0);
    KTRef<IKTVFSFile> child;
    // The child is found in spite of the upper case, and its id again has the spelling on the
    // disk.
    EXPECT_EQ(folderA->getChild("B.TXT", child.put()), 0);
    EXPECT_STREQ(child->getID(), "a/b.txt");
    // A name with a slash is answered as absent, while a climbing name is refused as invalid.
    EXPECT_EQ(folderA->getChild("sub/x", child.put()), ZR_ENOENT);
    EXPECT_EQ(folderA->getChild("..", child.put()), ZR_EINVAL);
    KTRef<IKTVFSFile> walked;
    // With no starting file the walk begins at the root of the VFS.
    EXPECT_EQ(KTVFS2__walkPath(rev.get(), nullptr, "a/sub", walked.put()), 0);
    EXPECT_STREQ(walked->getID(), "a/sub");

    // Created through the reverse face, below a reverse file.
    KTRef<IKTVFSFile> made2;
    EXPECT_EQ(rev->createFile(folderA.get(), "c.txt", KTVFS_TYPE_FILE, nullptr, made2.put()), 0);
    EXPECT_TRUE(std::filesystem::exists(dir / "a/c.txt"));
    // No flag is needed for a plain file; the recursive one matters only for a folder with
    // content.
    EXPECT_EQ(made2->deleteFile(0), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "a/c.txt"));
}

namespace {

// An old file whose primary content is 1000 bytes and that records the options it is opened
// with.
class OptionsSpy : public KTVFSMetadata {
  public:
    OptionsSpy() : KTVFSMetadata(nullptr, "spy") {
        name_.set("spy.bin");
        size_ = 1000;
    }
    // Stands in for a store: it has primary content alone and answers ZR_ENOENT for the other
    // kinds.
    int openMetadataFileStream(int kind, unsigned, IKTStream** out, const char*,
                               const char* options, IKTMetadataFileStreamInfo**) override {
        if (kind != KTVFS_RES_PRIMARY) return ZR_ENOENT;
        // Recorded before the check of `out`, so a call that only asks whether the content exists
        // is counted as well.
        seen.push_back(options ? options : "<none>");
        if (!out) return 0;
        KTMemStream* stream = nullptr;
        // The new stream's reference passes to the caller, so the spy keeps nothing to release.
        KTMemStream__new(&stream, nullptr, 16, 0x70003);
        *out = stream;
        return 0;
    }
    std::vector<std::string> seen;
};

}  // namespace

TEST(KTVFSBaseResourceRevAdapter, OpenNamesTheKnownSize) {
    KTRef<OptionsSpy> spy(new OptionsSpy());
    KTRef<KTVFSBaseFileRevAdapter> file;
    // No VFS is needed here: the adapter gets its size and streams from the file object itself.
    ASSERT_EQ(KTVFSBaseFileRevAdapter__new(file.put(), nullptr, spy.get()), 0);
    KTRef<IKTVFSResource> primary;
    ASSERT_EQ(file->getResource(KTVFS_RES_PRIMARY, primary.put()), 0);
    EXPECT_EQ(primary->getSize(), 1000);
    // The known size is added as "fsize=1000", after a semicolon when there are other options and
    // alone when they are null or empty. An fsize that the caller gave stays as it is, even though
    // 5 differs from the real 1000, and no second one is added.
    struct Case {
        const char* options;
        const char* passed;
    } cases[] = {
        {"purpose=import", "purpose=import;fsize=1000"},
        {nullptr, "fsize=1000"},
        {"", "fsize=1000"},
        {"fsize=5;purpose=import", "fsize=5;purpose=import"},
    };
    for (const Case& c : cases) {
        // The spy is shared by all rows, and looking up the resource may already have left an
        // entry, so the list is emptied before each open.
        spy->seen.clear();
        KTRef<IKTStream> stream;
        ASSERT_EQ(primary->openStream(KTVFS_OPEN_READ, c.options, stream.put()), 0);
        EXPECT_EQ(stream->getifc(KTTYPE_IID_IKTMAP, nullptr), ZR_EUNSUPP);
        stream->close();
        // One entry means that the open reached the file once, with no extra probe before it.
        ASSERT_EQ(spy->seen.size(), 1u);
        EXPECT_EQ(spy->seen[0], c.passed);
    }
}
