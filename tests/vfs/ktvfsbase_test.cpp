// The new generation's base classes over a small in-memory tree: base answers, resources,
// children by name, the path walk and the new form of the record "file".
#include "vfs/ktvfsbase.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Opening is refused with ZR_ENOTIMPL, so the tests can look at kind, type and size but not at
// content.
class MemResource : public KTVFSBaseResource {
  public:
    MemResource(IKTVFSResourceType_e kind, const char* mime, int64_t size)
        : KTVFSBaseResource(kind, mime, size, 20, 10) {}
    int openStream(unsigned, const char*, IKTStream**) override { return ZR_ENOTIMPL; }
};

// The fixed arguments come back in the record test: "media/x" as "mediatype" and 5 as "origtime".
// Children and properties are public so that the tests can fill them directly.
class MemFile : public KTVFSBaseFile {
  public:
    MemFile(const char* id, const char* parent, const char* name, IKTVFSFileType_e type)
        : KTVFSBaseFile(id, parent, name, type, "media/x", 5) {}
    // Filter, order and range arguments are ignored: the caller gets all children in the order
    // they were added. The list is handed over with the reference it was created with, so the
    // caller must release it.
    int iterateChildren(IKTIter** out, unsigned, const char*, const char*, int, int) override {
        KTListIterator* list =
            new KTListIterator(nullptr, KTTYPE_IID_IKTVFSFILE, KTLISTITER_OWNLIST, nullptr);
        for (auto& child : children) list->append(static_cast<IKTVFSFile*>(child.get()));
        *out = list;
        return 0;
    }
    // Without a map the base answer stands, which ResourcesAndBaseAnswers expects to be
    // ZR_ENOTIMPL. With one, a reference is taken for the caller first, because the file keeps its
    // own.
    int getProperties(IKTMap** out) override {
        if (!props) return KTVFSBaseFile::getProperties(out);
        props->upref();
        *out = props.get();
        return 0;
    }
    // The local reference ends with this call, so the resource lives on through the one that
    // setResource keeps.
    void add(IKTVFSResourceType_e kind, const char* mime, int64_t size) {
        KTRef<MemResource> r(new MemResource(kind, mime, size));
        setResource(kind, r.get());
    }
    std::vector<KTRef<MemFile>> children;
    KTRef<KTMap> props;
};

class MemVFS : public KTVFSBase {
  public:
    MemVFS() : KTVFSBase("svc", "MEM", "tree", 7) {}
    // Looks the id up exactly and leaves `out` untouched on ZR_ENOENT. The id must not be null,
    // since it is turned into a std::string for the search.
    int getFileByID(const char*, const char* id, unsigned, IKTVFSFile** out) override {
        auto it = files.find(id);
        if (it == files.end()) return ZR_ENOENT;
        it->second->upref();
        *out = it->second.get();
        return 0;
    }
    // Build the tree from the top down: files[parent] on an unknown parent would insert an empty
    // reference and then go through it. The returned pointer is borrowed and stays valid while the
    // map holds the file. Adding an id twice replaces the map entry but leaves the old file among
    // its parent's children.
    MemFile* add(const char* id, const char* parent, const char* name, IKTVFSFileType_e type) {
        KTRef<MemFile> file(new MemFile(id, parent, name, type));
        if (parent) files[parent]->children.push_back(file);
        files[id] = file;
        return file.get();
    }
    std::map<std::string, KTRef<MemFile>> files;
};

// root "0" { a { b { leaf.txt } }, A (a sibling differing in case), Docs }
KTRef<MemVFS> tree() {
    KTRef<MemVFS> vfs(new MemVFS());
    vfs->add("0", nullptr, "root", KTVFS_TYPE_DIRECTORY);
    vfs->add("1", "0", "a", KTVFS_TYPE_DIRECTORY);
    vfs->add("2", "1", "b", KTVFS_TYPE_DIRECTORY);
    vfs->add("3", "2", "leaf.txt", KTVFS_TYPE_FILE);
    // Comes after "a" under the same parent, so a walk that took the first match without regard to
    // case would give id 1 for "A" instead of 4.
    vfs->add("4", "0", "A", KTVFS_TYPE_DIRECTORY);
    vfs->add("5", "0", "docs", KTVFS_TYPE_DIRECTORY);
    return vfs;
}

// Scans the field table up to the entry with a null name. A negative result from getRPCFieldText
// becomes "<absent>", while a key that is not in the table becomes "<no key>", so a misspelt key
// cannot pass for an absent value.
std::string recordField(KTVFSBaseFile* file, const char* key) {
    const KTRPCField* fields = file->getRPCFields(nullptr);
    for (int i = 0; fields[i].name; ++i) {
        if (strcmp(fields[i].name, key) != 0) continue;
        char text[256];
        return file->getRPCFieldText(i, text, sizeof(text)) < 0 ? "<absent>" : text;
    }
    return "<no key>";
}

}  // namespace

// Empty and "." pieces are skipped: "/./a//b/" goes root, a, b and ends at id 2. ".." is refused
// outright with ZR_EINVAL, even in "a/../a", which would have stayed inside the tree.
TEST(KTVFSBase, PathWalkNeverClimbs) {
    KTRef<MemVFS> vfs = tree();
    struct Case {
        const char* start;
        const char* path;
        int rc;
        const char* id;
    } cases[] = {
        {nullptr, "/./a//b/", 0, "2"},
        {nullptr, "a/b/leaf.txt", 0, "3"},
        {nullptr, "", 0, "0"},
        {"1", ".", 0, "1"},
        {"1", "b", 0, "2"},
        {nullptr, "DOCS", 0, "5"},  // letter case is ignored
        {nullptr, "A", 0, "4"},     // but an exact name wins
        {nullptr, "a", 0, "1"},
        {nullptr, "a/../a", ZR_EINVAL, nullptr},
        {nullptr, "..", ZR_EINVAL, nullptr},
        {nullptr, "a/nope/b", ZR_ENOENT, nullptr},
    };
    for (const Case& c : cases) {
        KTRef<IKTVFSFile> start;
        // A row without a start id leaves `start` empty, and the walk then begins at the root, as
        // the empty path giving id "0" shows.
        if (c.start) vfs->getFileByID(nullptr, c.start, 0, start.put());
        KTRef<IKTVFSFile> found;
        EXPECT_EQ(KTVFS2__walkPath(vfs.get(), start.get(), c.path, found.put()), c.rc) << c.path;
        if (c.id) {
            EXPECT_STREQ(found ? found->getID() : "", c.id) << c.path;
        }
    }
}

TEST(KTVFSBase, ResourcesAndBaseAnswers) {
    KTRef<MemVFS> vfs = tree();
    MemFile* leaf = vfs->files["3"].get();
    leaf->add(KTVFS_RES_TN, "image/jpeg", 99);
    KTRef<IKTVFSResource> r;
    // Numbers cast from outside the named kinds must get the same answer as a kind that has no
    // resource, as KTVFS_RES_PV has none below.
    EXPECT_EQ(leaf->getResource(IKTVFSResourceType_e(6), r.put()), ZR_ENOENT);
    EXPECT_EQ(leaf->getResource(IKTVFSResourceType_e(-1), r.put()), ZR_ENOENT);
    EXPECT_EQ(leaf->getResource(KTVFS_RES_PV, r.put()), ZR_ENOENT);
    // A null `out` turns the call into a plain question whether the resource exists.
    EXPECT_EQ(leaf->getResource(KTVFS_RES_TN, nullptr), 0);
    EXPECT_EQ(leaf->getResource(KTVFS_RES_TN, r.put()), 0);
    EXPECT_EQ(r->getSize(), 99);
    EXPECT_EQ(r->setSize(1), ZR_EROFS);
    EXPECT_EQ(KTVFSFile__getSize(leaf), 0);  // no primary
    EXPECT_EQ(KTVFSFile__getSize(nullptr), 0);

    EXPECT_EQ(leaf->setProperty("k", "v"), ZR_EROFS);
    EXPECT_EQ(leaf->setProperty("k", KTTYPE_STRING, (void*)"v"), ZR_EROFS);
    // A null value gets the same read-only answer as the well-formed calls above.
    EXPECT_EQ(leaf->setProperty("k", KTTYPE_INT, nullptr), ZR_EROFS);
    EXPECT_EQ(leaf->deleteFile(0), ZR_EROFS);
    EXPECT_EQ(leaf->createChild("x", KTVFS_TYPE_FILE, nullptr, nullptr), ZR_EROFS);
    EXPECT_EQ(leaf->createResource(KTVFS_RES_PV, nullptr), ZR_EROFS);
    KTRef<IKTMap> props;
    EXPECT_EQ(leaf->getProperties(props.put()), ZR_ENOTIMPL);
    EXPECT_EQ(leaf->getMetaVersion(), 0);
    void* face = nullptr;
    EXPECT_EQ(leaf->getifc(KTTYPE_IID_IKTMAP, &face), ZR_ENOENT);
    // As with getResource, a null `out` just asks whether the interface is supported.
    EXPECT_EQ(leaf->getifc(KTTYPE_IID_IKTRPCSERIALIZABLE, nullptr), 0);

    EXPECT_STREQ(vfs->getVFSName(), "tree");
    EXPECT_EQ(vfs->getVFSFlags(), 7);
    // The name is a change that the base does accept, unlike the move below.
    EXPECT_EQ(vfs->setVFSName("renamed"), 0);
    EXPECT_STREQ(vfs->getVFSName(), "renamed");
    // The refusals differ: a move is answered as read-only, while copying and creating are
    // answered as not implemented.
    EXPECT_EQ(vfs->moveFile(leaf, nullptr, "x", nullptr), ZR_EROFS);
    EXPECT_EQ(vfs->copyFile(leaf, nullptr, "x", 0, nullptr), ZR_ENOTIMPL);
    EXPECT_EQ(vfs->createFile(nullptr, "x", KTVFS_TYPE_FILE, nullptr, nullptr), ZR_ENOTIMPL);
    EXPECT_EQ(vfs->reserved2(1), ZR_ENOTIMPL);
    EXPECT_EQ(vfs->getMetaVersion(), 0);
    EXPECT_EQ(vfs->getifc(KTTYPE_IID_IKTVFS, &face), ZR_ENOENT);

    KTRef<KTVFSBaseMetadataFileStreamInfo> info(new KTVFSBaseMetadataFileStreamInfo());
    // Before anything is set the size is -1 and the type is an empty text, not null.
    EXPECT_EQ(info->getSize(), -1);
    EXPECT_STREQ(info->getMimeType(), "");
    // An overlong type is cut rather than refused: of 300 characters 127 remain.
    info->setMimeTypeText(std::string(300, 'm').c_str());
    EXPECT_EQ(strlen(info->getMimeType()), 127u);
    EXPECT_EQ(info->getifc(KTTYPE_CID_KTVFSBASEMETADATAFILESTREAMINFO, nullptr), 0);
    EXPECT_EQ(info->getifc(KTTYPE_IID_IKTVFSRESOURCE, nullptr), ZR_ENOENT);
}

// Each step adds one more source for the same fields and reads the record again, so the order of
// the add calls shows which source wins.
TEST(KTVFSBase, NewFormRecord) {
    KTRef<MemVFS> vfs = tree();
    // A folder with a picture's extension and no resources shows that the type can come from the
    // name alone.
    MemFile* dir = vfs->add("9", "0", "album.png", KTVFS_TYPE_DIRECTORY);
    EXPECT_EQ(recordField(dir, "mimetype"), "image/png");  // from the name
    EXPECT_EQ(recordField(dir, "size"), "0");
    EXPECT_EQ(recordField(dir, "streamtype"), "full");
    EXPECT_EQ(recordField(dir, "thumbnail"), "<absent>");
    EXPECT_EQ(recordField(dir, "livestream"), "<absent>");
    EXPECT_EQ(recordField(dir, "origtime"), "5");
    EXPECT_EQ(recordField(dir, "mediatype"), "media/x");
    dir->add(KTVFS_RES_PRIMARY, "", 0);
    EXPECT_EQ(recordField(dir, "mimetype"), "<absent>");  // an empty type on a folder

    MemFile* file = vfs->add("8", "0", "clip.bin", KTVFS_TYPE_FILE);
    file->props.reset(KTMap__new(nullptr, 256, 256, nullptr));
    file->props->setStringAtKey("mime", "video/mp4", 0);
    file->props->setStringAtKey("tnstamp", "77", 0);
    EXPECT_EQ(recordField(file, "mimetype"), "video/mp4");  // no resource: the property
    EXPECT_EQ(recordField(file, "tnstamp"), "77");
    file->add(KTVFS_RES_ST, "video/mp2t", 5);
    file->add(KTVFS_RES_TN, "image/jpeg", 5);
    EXPECT_EQ(recordField(file, "mimetype"), "video/mp2t");  // the stream's before the preview
    // The reference to a variant is the file's id, a slash and a short tag for the kind.
    EXPECT_EQ(recordField(file, "stream"), "8/st");
    EXPECT_EQ(recordField(file, "thumbnail"), "8/tn");
    // The size now follows the primary content, 1234, and not the 5 given to the stream and the
    // thumbnail.
    file->add(KTVFS_RES_PRIMARY, "video/mp4", 1234);
    EXPECT_EQ(recordField(file, "size"), "1234");
}
