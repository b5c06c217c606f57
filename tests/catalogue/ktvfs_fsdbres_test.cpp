// A catalogue record beyond its row, over a real folder and a real SQLite file: derived files and
// their resources (made, rolled back, renamed, copied, removed), links, the record's fields of the
// record "file" with hostile texts, and deletion that leaves nothing behind and never reaches
// outside the catalogue's own folders.
#include "catalogue/ktvfs_fsdbres.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "client/ktcore/ktvfs_bgq.h"
#include "core/ktiter.h"
#include "core/ktmap.h"
#include "core/ktrpcencoding.h"
#include "core/ktrpcserial.h"
#include "runtime/zrfault.h"
#include "tests/catalogue/catvfs_testutil.h"
#include "vfs/xcode/ktxcodepolicy.h"

namespace {

using cattest::Catalogue;
using cattest::idOf;
using cattest::readAllOf;
namespace fs = std::filesystem;

// The index of a field of the record "file" by its key.
int fieldIndex(const char* key) {
    // The table ends at the entry whose name is null, so no count is needed. A key missing from
    // the table fails the test under its name and gives -1.
    for (int i = 0; KTVFSFile__localFields[i].name; ++i) {
        if (strcmp(KTVFSFile__localFields[i].name, key) == 0) return i;
    }
    ADD_FAILURE() << key;
    return -1;
}

// A field's text, "<absent>" when the record gives none; with a reader, as an answer written for
// that reader has it.
std::string field(IKTMetadataFile* file, const char* key, const KTRPCCaller* reader = nullptr) {
    // The three failure texts differ ("<no record>", "<no texts>", "<absent>"), so a failed
    // comparison tells at which step the value was lost.
    KTRef<IKTRPCSerializable> record;
    if (record.query(file, KTTYPE_IID_IKTRPCSERIALIZABLE) != 0) return "<no record>";
    const int index = fieldIndex(key);
    if (reader) {
        // A reader can only be given to the call that answers the whole table, so all texts are
        // fetched and one is picked. The entries start as null with length 0, and a field that the
        // record leaves alone then reads as absent.
        std::vector<KTRPCFieldText> texts(KTVFSFILE_LOCAL_COUNT, KTRPCFieldText{nullptr, 0});
        KTRPCTextScratch scratch;
        if (!record->getRPCFieldTexts(KTVFSFile__localFields, KTVFSFILE_LOCAL_COUNT, texts.data(),
                                      &scratch, reader))
            return "<no texts>";
        // The text is copied into the returned string while the scratch buffer and the table are
        // still in scope. A length of 0 counts as absent, the same as a null pointer.
        const KTRPCFieldText& text = texts[size_t(index)];
        return text.text && text.length > 0 ? std::string(text.text, size_t(text.length))
                                            : "<absent>";
    }
    std::string text;
    return KTRPCSerializable__fieldText(record.get(), index, &text) ? text : "<absent>";
}

// The "properties" field as key=value lines, "<absent>" when there is none.
std::string properties(IKTMetadataFile* file) {
    KTRef<IKTRPCSerializable> record;
    if (record.query(file, KTTYPE_IID_IKTRPCSERIALIZABLE) != 0) return "<no record>";
    unsigned tag = KTTYPE_ANY;
    void* value = nullptr;
    if (record->getRPCObjectField(KTVFSFILE_FIELD_PROPERTIES, &tag, &value) != 0) return "<absent>";
    // The map arrives as a raw pointer with a reference for the caller, which KTRef takes over and
    // drops at the end.
    KTRef<IKTMap> map(static_cast<IKTMap*>(value));
    KTRef<IKTIter> keys;
    // The set sorts the lines, so callers can compare against one fixed text in key order whatever
    // order the map iterates in.
    std::set<std::string> lines;
    map->newIterator(keys.put());
    // The tag goes in by address and may be changed by the call, so the comma expression sets it
    // to the string type again before each step. The first nonzero result ends the loop.
    for (void* key = nullptr; tag = KTTYPE_STRING, keys->getNext(&tag, &key) == 0;) {
        const char* text = map->getString(static_cast<const char*>(key));
        lines.insert(std::string(static_cast<const char*>(key)) + "=" + (text ? text : "?"));
    }
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

// Writes a derived file of `file` through its resource stream.
int writeResource(IKTMetadataFile* file, int kind, const std::string& bytes,
                  IKTMetadataFileStreamInfo** info = nullptr) {
    KTRef<IKTStream> s;
    // The mime type follows from the kind: the stream kind is written as video, the other kinds
    // used here as JPEG. The optional info object is passed straight through, and a caller that
    // asks for it has to release it.
    int rc = file->openMetadataFileStream(kind, KTVFS_OPEN_WRITE_NEW, s.put(),
                                          kind == KTVFS_RES_ST ? "video/mp4" : "image/jpeg",
                                          nullptr, info);
    if (rc != 0) return rc;
    // A short write becomes ZR_EUNSPEC but does not return early, so the stream is closed on this
    // path too. Callers read the file and the row only after that close.
    if (s->write(bytes.data(), int(bytes.size())) != int(bytes.size())) rc = ZR_EUNSPEC;
    s->close();
    return rc;
}

// The derived-file path of an id below the base folder, without its suffix.
std::string prefixOf(Catalogue& c, const std::string& id) {
    char prefix[1024];
    // A negative result is a failure. EXPECT is used because a fatal assertion cannot stand in a
    // function that returns a value. Callers append a suffix such as "TN-126" directly, with no
    // separator.
    EXPECT_GE(c.db->getTNPathPrefix(prefix, sizeof prefix, id.c_str(), false), 0);
    return prefix;
}

// Every path below `root` (folders end in "/").
std::set<std::string> treeOf(const std::string& root) {
    std::set<std::string> out;
    // The iterator does not descend into symbolic links to folders by default, so a link that
    // leads out of the tree is listed as one entry and nothing behind it is.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        // is_directory follows links, hence the extra test: a link to a folder is written without
        // the slash and stays distinct from a real folder of that name.
        out.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
    }
    return out;
}

// Gives each test its own background queue and its own catalogue folder, with helpers that make a
// file or a link and hand back its record.
class KTVFSFSDBResTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The queue comes first because the catalogue is built with a pointer to it.
        ASSERT_EQ(KTVFSBackgroundQueue__new(queue.put(), nullptr, nullptr), 0);
        c = std::make_unique<Catalogue>(queue.get());
        ASSERT_EQ(c->rcNew, 0);
        c->db->setVFSID("VFS1");
    }
    void TearDown() override {
        // The order is the reverse of SetUp: the queue stops first, so no background work runs
        // while the catalogue is taken apart.
        queue->shutdown();
        c.reset();
    }
    void drainQueue() { cattest::drainQueue(queue.get()); }
    KTRef<IKTMetadataFile> file(const std::string& rel, const std::string& bytes = "data") {
        // Missing parent folders are made first, so a test can pass a nested path such as
        // "pics/t.jpg". The file is on disk before the lookup by path, which yields its record.
        fs::create_directories(fs::path(c->path(rel)).parent_path());
        qbtest::writeFile(c->path(rel), bytes);
        return c->byPath(rel);
    }
    KTRef<IKTMetadataFile> link(const char* reference) {
        KTRef<KTMap> properties(KTMap__new(nullptr, 16, 16, nullptr));
        // The target travels as the "reference" property of the new object; the tests read it back
        // as the property "linkref".
        properties->setStringAtKey("reference", reference, 0);
        KTRef<IKTMetadataFile> out;
        // Each link gets the same name "lnk", so tests tell links apart by id. When creation
        // fails, the test is marked failed and an empty reference is returned.
        EXPECT_EQ(c->vfs()->createObject(nullptr, nullptr, "lnk", KTVFS_TYPE_LINK, 0,
                                         properties.get(), out.put()),
                  0);
        return out;
    }

    KTRef<KTVFSBackgroundQueue> queue;
    // Declared after the queue, so it would also be destroyed before it if the explicit reset were
    // not there.
    std::unique_ptr<Catalogue> c;
};

// Each kind goes through the same path: the field is absent, the resource is written through its
// stream, then the file on disk, the row's flags, a new record and the resource's own id must all
// agree.
TEST_F(KTVFSFSDBResTest, WrittenResourcesAreFilesFlagsAndFields) {
    KTRef<IKTMetadataFile> video = file("v.mp4");
    const std::string id = video->getID();
    const std::string prefix = prefixOf(*c, id);
    // The suffixes do not match the kind names: the preview kind is stored as "TN-640", and the
    // suffix "PV" belongs to the stream kind.
    struct Case {
        int kind;
        const char* suffix;
        const char* key;
        const char* resourceId;
        const char* localKey;
    } cases[] = {{KTVFS_RES_TN, "TN-126", "thumbnail", "XXJTN-", "localpath_tn"},
                 {KTVFS_RES_PV, "TN-640", "preview", "XXJPV-", "localpath_pv"},
                 {KTVFS_RES_ST, "PV", "stream", "XXJST-", "localpath_st"}};
    // Collects the flags expected so far, as the three resources are added to one file: 1 after
    // the thumbnail, 3 after the preview, 7 after the stream.
    int64_t bits = 0;
    for (const Case& k : cases) {
        EXPECT_EQ(field(video.get(), k.key), "<absent>") << k.key;
        IKTMetadataFileStreamInfo* raw = nullptr;
        ASSERT_EQ(writeResource(video.get(), k.kind, std::string("bytes of ") + k.key, &raw), 0);
        KTRef<IKTMetadataFileStreamInfo> info(raw);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->getResourceType(), k.kind);
        EXPECT_STREQ(info->getMimeType(), k.kind == KTVFS_RES_ST ? "video/mp4" : "image/jpeg");
        // A successful getifc hands out a reference, which is dropped at once with dnref. An id
        // that the object does not know must answer ZR_ENOENT.
        void* face = nullptr;
        EXPECT_EQ(info->getifc(0x38031009u, &face), 0);
        static_cast<IKTObj*>(face)->dnref();
        EXPECT_EQ(info->getifc(0x12345678u, &face), ZR_ENOENT);

        // The file is read directly from disk here, past the catalogue, so a stream that merely
        // reads back its own writes would not pass.
        EXPECT_EQ(qbtest::readFile(c->path(prefix + k.suffix)), std::string("bytes of ") + k.key);
        // The thumbnail and preview kinds serve as their own flag bits, but the stream kind does
        // not and is mapped to 4.
        bits |= k.kind == KTVFS_RES_ST ? 4 : k.kind;
        EXPECT_EQ(c->column("f_dbflags", id), std::to_string(bits));
        // A fresh record of the row holds the resource: the field, its local path, its bytes.
        KTRef<IKTMetadataFile> again = c->byId(id);
        EXPECT_EQ(field(again.get(), k.key), k.resourceId + id);
        EXPECT_EQ(field(again.get(), k.localKey), c->path(prefix + k.suffix));
        KTRef<IKTStream> s;
        ASSERT_EQ(again->openMetadataFileStream(k.kind, KTVFS_OPEN_READ, s.put(), nullptr, nullptr,
                                                nullptr),
                  0);
        EXPECT_EQ(readAllOf(s.get()), std::string("bytes of ") + k.key);
        s->close();
        // The text of the field is itself an id: looking it up must find an object.
        EXPECT_TRUE(c->byId(k.resourceId + id));
    }
    EXPECT_EQ(field(video.get(), "localpath"), c->path("v.mp4"));
    KTRef<IKTStream> s;
    // A kind that files do not offer is ZR_EUNSUPP, which differs from the ZR_ENOENT of a
    // supported kind that has no file yet. The folder "0" has no primary stream and answers the
    // same way.
    EXPECT_EQ(video->openMetadataFileStream(KTVFS_RES_HD, KTVFS_OPEN_READ, s.put(), nullptr,
                                            nullptr, nullptr),
              ZR_EUNSUPP);
    EXPECT_EQ(c->byId("0")->openMetadataFileStream(KTVFS_RES_PRIMARY, KTVFS_OPEN_READ, s.put(),
                                                   nullptr, nullptr, nullptr),
              ZR_EUNSUPP);
}

TEST_F(KTVFSFSDBResTest, EmptyOrMissingDerivedFilesMakeNoResource) {
    KTRef<IKTMetadataFile> video = file("w.mp4");
    const std::string id = video->getID();
    const std::string prefix = prefixOf(*c, id);
    // The derived files are put in place by hand, so their folder has to be made first; no
    // resource stream has recorded anything in the row.
    fs::create_directories(fs::path(c->path(prefix)).parent_path());
    // Zero bytes under the suffix of the stream kind must count as no stream at all.
    qbtest::writeFile(c->path(prefix + "PV"), "");
    qbtest::writeFile(c->path(prefix + "TN-126"), "jpeg");
    // A row that does not know its flags learns them from the disk.
    c->exec("UPDATE vfs_files SET f_dbflags=NULL WHERE f_fileid='" + id + "'");
    KTRef<IKTMetadataFile> again = c->byId(id);
    // Only the thumbnail adds its bit. Had the empty "PV" file counted too, the value would be 1 +
    // 4 = 5.
    EXPECT_EQ(c->column("f_dbflags", id), "1");
    EXPECT_EQ(field(again.get(), "stream"), "<absent>");
    EXPECT_EQ(field(again.get(), "thumbnail"), "XXJTN-" + id);
    int rc = 0;
    c->byId("XXJST-" + id, &rc);
    EXPECT_EQ(rc, ZR_ENOENT);
    KTRef<IKTStream> s;
    EXPECT_EQ(again->openMetadataFileStream(KTVFS_RES_ST, KTVFS_OPEN_READ, s.put(), nullptr,
                                            nullptr, nullptr),
              ZR_ENOENT);
}

TEST_F(KTVFSFSDBResTest, FailedResourceOpensLeaveNothingBehind) {
    KTRef<IKTMetadataFile> photo = file("p.jpg");
    const std::string id = photo->getID();
    const std::string prefix = prefixOf(*c, id);
    // The resource is made (its folder is there, so that is one open), then its stream cannot
    // be opened: it goes again, with the folders it leaves empty.
    fs::create_directories(fs::path(c->path(prefix)).parent_path());
    // A lambda passed as a plain function pointer cannot capture a local variable, so the counter
    // is static. It is set to 0 separately because a static keeps its value if the test runs again
    // in the same process.
    static int opens;
    opens = 0;
    // The && only reaches ++opens for file opens, so other operations neither count nor fail. The
    // first open passes and makes the resource, the second gets -EIO.
    zrfault__set([](void*, int op, int,
                    size_t) { return op == ZRFAULT_FILE_OPEN && ++opens == 2 ? -EIO : 0; },
                 nullptr);
    KTRef<IKTStream> s;
    int rc = photo->openMetadataFileStream(KTVFS_RES_TN, KTVFS_OPEN_WRITE_NEW, s.put(),
                                           "image/jpeg", nullptr, nullptr);
    // The fault hook is removed before the checks, since they look records up again and must not
    // run into it.
    zrfault__set(nullptr, nullptr);
    EXPECT_NE(rc, 0);
    // Exactly two opens show that the failure struck the stream and that the cleanup opened no
    // further file.
    EXPECT_EQ(opens, 2);
    EXPECT_FALSE(fs::exists(c->path(prefix + "TN-126")));
    EXPECT_FALSE(fs::exists(fs::path(c->path(prefix)).parent_path()));
    EXPECT_EQ(c->column("f_dbflags", id), "0");
    EXPECT_EQ(field(photo.get(), "thumbnail"), "<absent>");
    EXPECT_EQ(field(c->byId(id).get(), "thumbnail"), "<absent>");
    // A derived folder that cannot be made: refused, and nothing recorded.
    fs::create_directories(c->path(".xjdata/tn"));
    // Cuts the prefix at the first slash after the 11 characters of ".xjdata/tn/", which leaves
    // the first folder level of this id. An ordinary file at that place keeps the folders below it
    // from being made.
    std::string level = prefix.substr(0, prefix.find('/', strlen(".xjdata/tn/")));
    qbtest::writeFile(c->path(level), "in the way");
    EXPECT_NE(photo->openMetadataFileStream(KTVFS_RES_PV, KTVFS_OPEN_WRITE_NEW, s.put(),
                                            "image/jpeg", nullptr, nullptr),
              0);
    EXPECT_EQ(c->column("f_dbflags", id), "0");
    // The file in the way must survive: the failed open may not clear its path by deleting what it
    // finds.
    EXPECT_EQ(qbtest::readFile(c->path(level)), "in the way");
}

// One picture's derived files are copied to a second record, then moved to a third, then removed
// from the second. Disk, row flags and fields are checked after each step.
TEST_F(KTVFSFSDBResTest, DerivedFilesAreCopiedRenamedAndRemoved) {
    KTRef<IKTMetadataFile> a = file("a.jpg");
    KTRef<IKTMetadataFile> b = file("b.jpg");
    KTRef<IKTMetadataFile> d = file("d.jpg");
    ASSERT_EQ(writeResource(a.get(), KTVFS_RES_TN, "thumb"), 0);
    ASSERT_EQ(writeResource(a.get(), KTVFS_RES_PV, "preview"), 0);
    // An int64 property is passed by address, so the value needs a variable of its own. It is set
    // on the source only, to show later that a rename carries it along.
    const int64_t stamp = 1400000000000;
    auto* ra = Catalogue::record(a.get());
    ra->setProperty("tnstamp", KTTYPE_INT64, static_cast<const void*>(&stamp));
    ASSERT_EQ(ra->commitChanges(), 0);
    // These raw pointers are borrowed from the references above, which stay in scope for the whole
    // test.
    auto* rb = Catalogue::record(b.get());
    auto* rd = Catalogue::record(d.get());

    // The copy runs from the record it is called on to its argument. The target is committed
    // before its row is read: flags 3, thumbnail 1 plus preview 2. The source keeps its field.
    ASSERT_EQ(ra->updateTN(KTVFSFSDB_TN_COPY, rb), 0);
    ASSERT_EQ(rb->commitChanges(), 0);
    EXPECT_EQ(qbtest::readFile(c->path(prefixOf(*c, b->getID()) + "TN-640")), "preview");
    EXPECT_EQ(c->column("f_dbflags", b->getID()), "3");
    EXPECT_EQ(field(c->byId(b->getID()).get(), "preview"), "XXJPV-" + std::string(b->getID()));
    EXPECT_EQ(field(a.get(), "thumbnail"), "XXJTN-" + std::string(a->getID()));

    // After the rename the source must show flags 0 in its row and no thumbnail in its record,
    // although only the target is committed here.
    ASSERT_EQ(ra->updateTN(KTVFSFSDB_TN_RENAME, rd), 0);
    ASSERT_EQ(rd->commitChanges(), 0);
    EXPECT_EQ(qbtest::readFile(c->path(prefixOf(*c, d->getID()) + "TN-126")), "thumb");
    EXPECT_FALSE(fs::exists(c->path(prefixOf(*c, a->getID()) + "TN-126")));
    EXPECT_EQ(c->column("f_tnstamp", d->getID()), std::to_string(stamp));
    EXPECT_EQ(c->column("f_dbflags", d->getID()), "3");
    EXPECT_EQ(c->column("f_dbflags", a->getID()), "0");
    EXPECT_EQ(field(a.get(), "thumbnail"), "<absent>");

    // Removal takes the files and their empty folders, never ".xjdata/tn" itself.
    ASSERT_EQ(rb->updateTN(KTVFSFSDB_TN_REMOVE, nullptr), 0);
    EXPECT_EQ(c->column("f_dbflags", b->getID()), "0");
    // The first 14 characters are the 11 of ".xjdata/tn/" and three more, so this looks at a path
    // just below the root folder rather than at the files. It must be gone because nothing else is
    // stored under it.
    EXPECT_FALSE(fs::exists(c->path(prefixOf(*c, b->getID()).substr(0, 14))));
    EXPECT_TRUE(fs::is_directory(c->path(".xjdata/tn")));
    EXPECT_EQ(field(b.get(), "preview"), "<absent>");
    // An unknown operation and a copy without a target are both refused with ZR_EINVAL. For a
    // removal, as above, the null target is the normal call.
    EXPECT_EQ(rb->updateTN(7, nullptr), ZR_EINVAL);
    EXPECT_EQ(rb->updateTN(KTVFSFSDB_TN_COPY, nullptr), ZR_EINVAL);
}

TEST_F(KTVFSFSDBResTest, LinksShowTheirTargetAndGoWithIt) {
    // The ten bytes of content are the size 10 that both links must show below.
    KTRef<IKTMetadataFile> target = file("pics/t.jpg", "0123456789");
    const std::string tid = target->getID();
    auto* rt = Catalogue::record(target.get());
    rt->setPropertyText("title", "Target title");
    rt->setPropertyText("camera", "X100");
    ASSERT_EQ(rt->commitChanges(), 0);
    // One link names this catalogue and gets the target's id in f_lref. The other names a foreign
    // one and its f_lref stays NULL, yet the id in its reference still leads to the same target.
    KTRef<IKTMetadataFile> byRef = link(("xxjqb://DEV:VFS1:" + tid).c_str());
    KTRef<IKTMetadataFile> byUri = link(("xxjqb://OTHER:elsewhere:" + tid).c_str());
    ASSERT_TRUE(byRef && byUri);
    const std::string lid = byRef->getID();
    EXPECT_EQ(c->column("f_lref", lid), tid);
    EXPECT_EQ(c->column("f_lref", byUri->getID()), "NULL");
    // The link gets a title of its own, so the checks can tell which side answers.
    Catalogue::record(byRef.get())->setPropertyText("title", "Link title");
    Catalogue::record(byRef.get())->commitChanges();

    // Size, times, mime type and local path come from the target, while name and file id stay the
    // link's own. This holds for both ways of linking, and for records looked up anew.
    for (const KTRef<IKTMetadataFile>* l : {&byRef, &byUri}) {
        KTRef<IKTMetadataFile> fresh = c->byId((*l)->getID());
        ASSERT_TRUE(fresh);
        EXPECT_EQ(field(fresh.get(), "size"), "10");
        EXPECT_EQ(fresh->getFileSize(), 10);
        EXPECT_EQ(fresh->getModifiedTime(), target->getModifiedTime());
        EXPECT_EQ(field(fresh.get(), "mtime"), field(target.get(), "mtime"));
        EXPECT_EQ(field(fresh.get(), "mimetype"), "image/jpeg");
        EXPECT_EQ(field(fresh.get(), "name"), "lnk");
        EXPECT_EQ(field(fresh.get(), "fileid"), (*l)->getID());
        EXPECT_EQ(field(fresh.get(), "localpath"), c->path("pics/t.jpg"));
    }
    // The two views differ on purpose: the title field gives the link's own title, while the
    // properties list gives the target's title and camera together with the link's reference.
    EXPECT_EQ(field(c->byId(lid).get(), "title"), "Link title");
    EXPECT_EQ(properties(c->byId(lid).get()),
              "camera=X100\nlinkref=xxjqb://DEV:VFS1:" + tid + "\ntitle=Target title\n");
    EXPECT_EQ(properties(c->byId(byUri->getID()).get()),
              "camera=X100\nlinkref=xxjqb://OTHER:elsewhere:" + tid + "\ntitle=Target title\n");

    // The target goes, and with it every link that stands for it: a new file at the same path
    // gets the same id, and no link may show it.
    const std::string uid = byUri->getID();
    // The test lets go of both link records before the deletion, so the checks afterwards rest on
    // the rows and on new lookups.
    byRef.reset();
    byUri.reset();
    ASSERT_EQ(target->deleteMetadata(0), 0);
    EXPECT_EQ(c->column("f_fileid", lid), "<no row>");
    EXPECT_EQ(c->column("f_fileid", uid), "<no row>");
    // The path decides the id, so this new file takes over the id that the deleted links referred
    // to. If their rows had stayed, they would now show a file they were never made for.
    qbtest::writeFile(c->path("pics/t.jpg"), "another file");
    EXPECT_TRUE(c->byPath("pics/t.jpg"));
    int rc = 0;
    EXPECT_FALSE(c->byId(lid, &rc));
    EXPECT_FALSE(c->byId(uid, &rc));
}

// The lookup by id reads the "linkref" row along with the record's own; a change on the record
// and a load of its properties answer instead, so the answer is always what is stored or set.
TEST_F(KTVFSFSDBResTest, LookupAnswersLinkrefAsStored) {
    qbtest::writeFile(c->path("plain.txt"), "p");
    ASSERT_TRUE(c->byPath("plain.txt"));
    const std::string plain = idOf("plain.txt");
    std::string away;
    {
        // The inner scope releases the record and keeps only its id, so the lookups below do not
        // lean on a record held by the test.
        KTRef<IKTMetadataFile> made = link("xxjqb://OTHER:elsewhere:F1");
        ASSERT_TRUE(made);
        away = made->getID();
    }
    // Tells a missing file from a missing property. Each branch builds a std::string because the
    // returns of a lambda must agree on one type. The value is copied while the record passed in
    // is still alive, which also makes calls on a temporary work.
    auto linkref = [](IKTMetadataFile* f) {
        unsigned tag = KTTYPE_STRING;
        void* value = nullptr;
        if (!f) return std::string("<no file>");
        if (f->getProperty("linkref", &tag, &value) != 0) return std::string("<none>");
        return std::string(static_cast<const char*>(value));
    };
    EXPECT_EQ(linkref(c->byId(away).get()), "xxjqb://OTHER:elsewhere:F1");
    EXPECT_EQ(linkref(c->byId(plain).get()), "<none>");

    KTRef<IKTMetadataFile> p = c->byId(plain);
    ASSERT_TRUE(p);
    // The new value must be visible on this record at once, before the commit, and in a new lookup
    // after it.
    EXPECT_EQ(p->setProperty("linkref", KTTYPE_STRING, (void*)"xxjqb://OTHER:elsewhere:F2"), 0);
    EXPECT_EQ(linkref(p.get()), "xxjqb://OTHER:elsewhere:F2");
    ASSERT_EQ(p->commitChanges(0), 0);
    EXPECT_EQ(linkref(c->byId(plain).get()), "xxjqb://OTHER:elsewhere:F2");

    // Rows changed behind the records' backs: a fresh lookup reads them as they now stand, and
    // other properties still come from the whole map.
    c->exec("UPDATE vfs_property SET pr_value='xxjqb://OTHER:elsewhere:F3' WHERE pr_fileid='" +
            plain + "' AND pr_key='linkref'");
    // All properties of this row go, then only a title comes back, so the record has a property
    // list that lacks the reference.
    c->exec("DELETE FROM vfs_property WHERE pr_fileid='" + away + "'");
    c->exec("INSERT INTO vfs_property (pr_fileid, pr_key, pr_value) VALUES ('" + away +
            "', 'title', 'T')");
    KTRef<IKTMetadataFile> a = c->byId(away);
    EXPECT_EQ(linkref(a.get()), "<none>");
    unsigned tag = KTTYPE_STRING;
    void* value = nullptr;
    ASSERT_EQ(a->getProperty("title", &tag, &value), 0);
    EXPECT_STREQ(static_cast<const char*>(value), "T");
    EXPECT_EQ(linkref(a.get()), "<none>");
    // The record that was given F2 is still held here, and a new lookup must nevertheless give the
    // F3 that now stands in the row.
    EXPECT_EQ(linkref(c->byId(plain).get()), "xxjqb://OTHER:elsewhere:F3");
}

TEST_F(KTVFSFSDBResTest, LinkCyclesAndSelfLinksEndQuietly) {
    qbtest::writeFile(c->path("t.txt"), "t");
    // Both links start with a good target, since a cycle cannot be made by creating them in order.
    // The rows are then pointed at each other with SQL.
    KTRef<IKTMetadataFile> first = link(("xxjqb://DEV:VFS1:" + idOf("t.txt")).c_str());
    KTRef<IKTMetadataFile> second = link(("xxjqb://DEV:VFS1:" + idOf("t.txt")).c_str());
    const std::string a = first->getID(), b = second->getID();
    first.reset();
    second.reset();
    c->exec("UPDATE vfs_files SET f_lref='" + b + "' WHERE f_fileid='" + a + "'");
    c->exec("UPDATE vfs_files SET f_lref='" + a + "' WHERE f_fileid='" + b + "'");
    // Following a leads to b and back to a. The lookup has to end and still return the link under
    // its own name.
    KTRef<IKTMetadataFile> cyclic = c->byId(a);
    ASSERT_TRUE(cyclic);
    EXPECT_EQ(field(cyclic.get(), "name"), "lnk");
    KTRef<IKTStream> s;
    // No real file stands at the end of the cycle, so opening must fail rather than follow it for
    // ever.
    EXPECT_NE(c->vfs()->openStream(cyclic.get(), KTVFS_OPEN_READ, s.put()), 0);
    // Now a points to itself while b still points to a, which is the state the deletion below
    // starts from.
    c->exec("UPDATE vfs_files SET f_lref='" + a + "' WHERE f_fileid='" + a + "'");
    KTRef<IKTMetadataFile> self = c->byId(a);
    ASSERT_TRUE(self);
    EXPECT_EQ(Catalogue::record(self.get())->loadLinkedFile(), ZR_ENOENT);
    // Deleting one deletes what stands for it, and the cycle ends.
    EXPECT_EQ(Catalogue::record(self.get())->deleteMetadataImpl(0, true), 0);
    EXPECT_EQ(c->column("f_fileid", a), "<no row>");
    EXPECT_EQ(c->column("f_fileid", b), "<no row>");
}

TEST_F(KTVFSFSDBResTest, HostileTextsRoundTripThroughRowsAndRecords) {
    // The texts cover quotes and backslashes, SQL, markup, control characters, format directives,
    // multibyte UTF-8 and a length of 600. None may hold a NUL or 0x01 byte: they are passed as C
    // strings, and those two bytes separate the parts of the parser's input.
    const std::vector<std::string> hostile = {
        "quote \" apostrophe ' backslash \\ slash /",
        "'); DROP TABLE vfs_files; --",
        "<tag attr=\"x\">&amp;</tag>",
        "tab\there\nnew line\r\n",
        "%s %n %d %%",
        "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
        std::string(600, 'L'),
    };
    KTRef<IKTMetadataFile> photo = file("h.jpg");
    const std::string id = photo->getID();
    auto* r = Catalogue::record(photo.get());
    for (size_t i = 0; i < hostile.size(); ++i)
        r->setPropertyText(("k" + std::to_string(i)).c_str(), hostile[i].c_str());
    r->setPropertyText("title", hostile[0].c_str());
    // The description goes through the general setter and the title through the text setter, so
    // both ways into the record see such a text.
    ASSERT_EQ(r->setProperty("description", KTTYPE_STRING, hostile[1].c_str()), 0);
    ASSERT_EQ(r->commitChanges(), 0);

    KTRef<IKTMetadataFile> again = c->byId(id);
    ASSERT_TRUE(again);
    EXPECT_EQ(field(again.get(), "title"), hostile[0]);
    EXPECT_EQ(field(again.get(), "description"), hostile[1]);
    std::string expected;
    // The expected text is built with a set, as properties() does it, so both sides sort alike: k0
    // to k6, then title. Line breaks inside a value do not matter, since whole entries are sorted.
    std::set<std::string> lines;
    for (size_t i = 0; i < hostile.size(); ++i)
        lines.insert("k" + std::to_string(i) + "=" + hostile[i]);
    lines.insert("title=" + hostile[0]);
    for (const std::string& line : lines) expected += line + "\n";
    EXPECT_EQ(properties(again.get()), expected);

    // The record as JSON, read back by an independent parser and compared with the texts as
    // they were given (after a 0x01 byte, separated by NUL bytes).
    std::string input;
    KTRPCJSON__writeObject(&input, again.get());
    // The separators are added as single characters, because a C string would end at the NUL. The
    // order is title, description, then k0 to k6, so the script compares nine texts.
    input += '\x01' + hostile[0] + '\0' + hostile[1];
    for (const std::string& h : hostile) input += '\0' + h;
    // The script splits at the 0x01 byte into the JSON and the given texts, then compares the
    // parsed values with them. It prints "same", or otherwise what it parsed, which the failure
    // message then shows.
    const std::string script =
        "import json,sys\n"
        "j,g=sys.stdin.buffer.read().decode('utf-8').split('\\x01')\n"
        "d=json.loads(j)\n"
        "got=[d['title'],d['description']]+[d['properties']['k%d'%i] for i in range(" +
        std::to_string(hostile.size()) +
        ")]\n"
        "print('same' if got==g.split('\\x00') else repr(got))\n";
    EXPECT_EQ(qbtest::runChild({"python3", "-c", script}, input), "same\n");
    // The row can still be read, so the text with the DROP TABLE statement was stored as data and
    // not run.
    EXPECT_EQ(c->column("f_fileid", id), id);
}

// A record as a writer sees one that answers field by field only.
class FieldByField : public KTObjImpl<IKTRPCSerializable> {
  public:
    // Takes a reference of its own with retain, because the caller keeps and later drops the one
    // it has.
    explicit FieldByField(IKTRPCSerializable* record)
        : record_(KTRef<IKTRPCSerializable>::retain(record)) {}
    // Just the base and the serializable interface are answered. A writer therefore cannot ask for
    // the wrapped file's other interfaces and has to go through the methods here.
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTRPCSERIALIZABLE)
            return KTObj__answer(static_cast<IKTRPCSerializable*>(this), out);
        return ZR_ENOENT;
    }
    const char* getRPCTypeName() override { return record_->getRPCTypeName(); }
    const KTRPCField* getRPCFields(IKTRPCPath* path) override {
        return record_->getRPCFields(path);
    }
    int getRPCObjectField(int index, unsigned* kttype, void** value) override {
        return record_->getRPCObjectField(index, kttype, value);
    }
    // The single-field call is forwarded, but getRPCFieldTexts is not overridden, so the wrapped
    // record's way of answering all texts at once is not used through this class.
    int getRPCFieldText(int index, char* buffer, int size) override {
        return record_->getRPCFieldText(index, buffer, size);
    }

  private:
    KTRef<IKTRPCSerializable> record_;
};

// A listing's records hand the writers all their texts in one call: each text is the one the
// record answers field by field, in every table, and the answers are the same bytes in JSON and
// XML, for records of every kind the catalogue lists and texts that need every escape.
TEST_F(KTVFSFSDBResTest, AllTextsAtOnceAreTheTextsFieldByField) {
    // Three names of 200 characters and two slashes give 602 characters, and the file below adds a
    // name of 254. Each name stays under the usual limit of 255, while the whole path is long.
    const std::string deep =
        std::string(200, 'd') + "/" + std::string(200, 'e') + "/" + std::string(200, 'f');
    // Later lines pick entries by position: 1 is the name full of markup characters, 7 the video,
    // 8 the picture. New entries therefore belong at the end of the list.
    std::vector<KTRef<IKTMetadataFile>> files = {
        file("plain.txt"),
        file("a&b<c>d\"e'f\\g.txt"),
        file("tab\there\x01\x1f\x7f.txt"),
        file("e\xcc\x81te\xcc\x81 nfd.txt"),
        file("\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80.jpg"),
        file(deep + "/" + std::string(250, 'n') + ".mp4"),  // a local path over 512 bytes
        file("empty", ""),
        file("v.mp4"),
        file("p.jpg"),
        file("pics/inner.txt"),
    };
    KTRef<IKTMetadataFile> root = c->byId("0");
    ASSERT_TRUE(root);
    files.push_back(root);
    files.push_back(c->byPath("pics"));
    auto* hostile = Catalogue::record(files[1].get());
    // The lone 0xc3 before a space and the 0xff are not valid UTF-8, so the writers also have to
    // agree on how they treat broken text.
    hostile->setPropertyText("title", "Tom's \"best\" <take> & \xc3 \xff more\r\n");
    hostile->setPropertyText("camera", "<X100>");
    ASSERT_EQ(hostile->setProperty("description", KTTYPE_STRING, "line\nbreak \\ \x02"), 0);
    ASSERT_EQ(hostile->commitChanges(), 0);
    // The video gets a stream and the picture both image kinds, so that records with and without
    // resources are compared.
    ASSERT_EQ(writeResource(files[7].get(), KTVFS_RES_ST, "stream"), 0);
    ASSERT_EQ(writeResource(files[8].get(), KTVFS_RES_TN, "thumb"), 0);
    ASSERT_EQ(writeResource(files[8].get(), KTVFS_RES_PV, "preview"), 0);
    // The two links cover both ways of reaching a target: one through this catalogue, one through
    // a foreign name.
    files.push_back(link(("xxjqb://DEV:VFS1:" + std::string(files[8]->getID())).c_str()));
    files.push_back(link(("xxjqb://OTHER:elsewhere:" + std::string(files[1]->getID())).c_str()));

    KTRef<KTListIterator> atOnce(new KTListIterator(nullptr, KTTYPE_IID_IKTOBJ, 0, "file"));
    KTRef<KTListIterator> byField(new KTListIterator(nullptr, KTTYPE_IID_IKTOBJ, 0, "file"));
    for (const KTRef<IKTMetadataFile>& listed : files) {
        ASSERT_TRUE(listed);
        // A fresh record of the row, as a listing makes it.
        KTRef<IKTMetadataFile> fresh = c->byId(listed->getID());
        ASSERT_TRUE(fresh) << listed->getID();
        KTRef<IKTRPCSerializable> record;
        ASSERT_EQ(record.query(fresh.get(), KTTYPE_IID_IKTRPCSERIALIZABLE), 0);
        for (const KTRPCField* table :
             {KTVFSFile__shortFields, KTVFSFile__fullFields, KTVFSFile__localFields}) {
            int rows = 0;
            while (table[rows].name) ++rows;
            // Each entry starts with the nine characters of "untouched". A row that is not a
            // string must still have length 9 afterwards, which proves that the call left it
            // alone.
            std::vector<KTRPCFieldText> texts(size_t(rows), KTRPCFieldText{"untouched", 9});
            KTRPCTextScratch scratch;
            ASSERT_TRUE(record->getRPCFieldTexts(table, rows, texts.data(), &scratch, nullptr));
            for (int i = 0; i < rows; ++i) {
                if (table[i].kttype != KTTYPE_STRING) {
                    EXPECT_EQ(texts[size_t(i)].length, 9) << table[i].name;
                    continue;
                }
                std::string alone;
                // The single-field call takes an index and no table, so row i has to mean the same
                // field in all three tables.
                const bool has = KTRPCSerializable__fieldText(record.get(), i, &alone);
                const KTRPCFieldText& text = texts[size_t(i)];
                // A length of 0 in the batch answer has to match a field that the record does not
                // give when asked alone.
                EXPECT_EQ(text.length > 0, has) << listed->getID() << " " << table[i].name;
                if (has && text.length > 0) {
                    EXPECT_EQ(std::string(text.text, size_t(text.length)), alone)
                        << listed->getID() << " " << table[i].name;
                }
            }
        }
        atOnce->append(fresh.get());
        // The same record goes into both lists in the same order, once as it is and once behind
        // the wrapper, so a difference in the output can only come from the way the texts were
        // fetched.
        KTRef<FieldByField> plain(new FieldByField(record.get()));
        byField->append(static_cast<IKTRPCSerializable*>(plain.get()));
    }
    // The first round writes XML and the second JSON, both from the same two lists.
    for (int json = 0; json < 2; ++json) {
        std::string written[2];
        KTListIterator* lists[2] = {atOnce.get(), byField.get()};
        for (int way = 0; way < 2; ++way) {
            // Each list is written twice and is at its end after the first round. Without the
            // rewind the JSON round would compare two empty listings.
            lists[way]->rewind();
            KTRef<KTMap> answer(KTMap__new(nullptr, 8, 8, nullptr));
            answer->setAtKey("files", KTTYPE_IID_IKTITER, static_cast<IKTIter*>(lists[way]), 0);
            json ? KTRPCJSON__writeMap(&written[way], answer.get())
                 : KTRPCXML__writeMapContent(&written[way], answer.get());
        }
        EXPECT_EQ(written[0], written[1]) << (json ? "JSON" : "XML");
        // Equal outputs could also be equally wrong or empty, so the hostile title is looked for
        // in its escaped form. JSON escapes only the double quotes here, while XML turns the
        // apostrophe and the quotes into entities.
        EXPECT_NE(written[0].find(json ? "Tom's \\\"best\\\" <take> &" : "Tom&#x27;s &quot;best"),
                  std::string::npos)
            << written[0];
    }
}

TEST_F(KTVFSFSDBResTest, FacesOfAPictureAndStreamModes) {
    KTRef<IKTMetadataFile> photo = file("f.jpg");
    KTRef<IKTMetadataFile> text = file("f.txt");
    const std::string pid = photo->getID();
    // A face is an object of type 22 that holds a link to the picture.
    KTRef<IKTMetadataFile> face;
    ASSERT_EQ(c->vfs()->createObject(nullptr, nullptr, "Ann", 22, 0, nullptr, face.put()), 0);
    KTRef<IKTMetadataFile> member = link(("xxjqb://DEV:VFS1:" + pid).c_str());
    // The link is moved below the face by changing its parent in the row, which is how the face
    // comes to hold the picture.
    c->exec("UPDATE vfs_files SET f_parentid='" + std::string(face->getID()) +
            "' WHERE f_fileid='" + member->getID() + "'");
    KTRef<IKTRPCSerializable> record;
    ASSERT_EQ(record.query(photo.get(), KTTYPE_IID_IKTRPCSERIALIZABLE), 0);
    unsigned tag = KTTYPE_ANY;
    void* value = nullptr;
    ASSERT_EQ(record->getRPCObjectField(KTVFSFILE_FIELD_FACES, &tag, &value), 0);
    KTRef<IKTIter> faces(static_cast<IKTIter*>(value));
    KTRef<IKTNamedArgument> named;
    // The iterator also carries the name of its elements, here "face".
    ASSERT_EQ(named.query(faces.get(), KTTYPE_IID_IKTNAMEDARGUMENT), 0);
    EXPECT_STREQ(named->getName(), "face");
    std::vector<std::string> names;
    for (void* item = nullptr;
         tag = KTTYPE_IID_IKTMETADATAFILE, faces->getNext(&tag, &item) == 0;) {
        // Each item comes with a reference for the caller, which this KTRef drops at the end of
        // the turn.
        KTRef<IKTMetadataFile> f(static_cast<IKTMetadataFile*>(item));
        names.push_back(f->getName());
    }
    EXPECT_EQ(names, std::vector<std::string>{"Ann"});
    // The faces of each picture of a listing in turn: each answer is its own picture's alone.
    auto facesOf = [&](IKTMetadataFile* picture) {
        KTRef<IKTRPCSerializable> serial;
        EXPECT_EQ(serial.query(picture, KTTYPE_IID_IKTRPCSERIALIZABLE), 0);
        unsigned kind = KTTYPE_ANY;
        void* list = nullptr;
        EXPECT_EQ(serial->getRPCObjectField(KTVFSFILE_FIELD_FACES, &kind, &list), 0);
        // A picture without faces still answers 0 but may give a null list, so the loop tests the
        // pointer before it asks for an item.
        KTRef<IKTIter> held(static_cast<IKTIter*>(list));
        std::vector<std::string> found;
        for (void* item = nullptr;
             held && (kind = KTTYPE_IID_IKTMETADATAFILE, held->getNext(&kind, &item) == 0);) {
            KTRef<IKTMetadataFile> f(static_cast<IKTMetadataFile*>(item));
            found.push_back(f->getName());
        }
        return found;
    };
    KTRef<IKTMetadataFile> other = file("g.jpg");
    // The two pictures are asked in turn, twice. A result left over from the picture before would
    // show up as "Ann" on the wrong one or as an empty list for the other.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(facesOf(other.get()), std::vector<std::string>{}) << round;
        EXPECT_EQ(facesOf(photo.get()), std::vector<std::string>{"Ann"}) << round;
    }
    // The first look at a record's properties asks for the media work it still lacks, with the
    // user's priority.
    c->hooks.taken();
    properties(c->byId(pid).get());
    std::vector<std::string> asked = c->hooks.taken();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].substr(0, pid.size() + 1), pid + " ");
    // An entry is the id, a space and the flags in hexadecimal. Both bits of 0x500 have to be set
    // and others are ignored: 507 passes, while 407 gives only 0x400 and fails.
    EXPECT_EQ(strtoul(asked[0].substr(pid.size() + 1).c_str(), nullptr, 16) & 0x500u, 0x500u);
    ASSERT_EQ(record.query(text.get(), KTTYPE_IID_IKTRPCSERIALIZABLE), 0);
    // A text file answers ZR_ENOENT for these fields, whereas a picture without faces succeeds
    // with nothing to list.
    EXPECT_EQ(record->getRPCObjectField(KTVFSFILE_FIELD_FACES, &tag, &value), ZR_ENOENT);
    EXPECT_EQ(record->getRPCObjectField(KTVFSFILE_FIELD_ALBUMS, &tag, &value), ZR_ENOENT);

    // The stream mode the media-task policy tells decides whether a video offers live streams
    // (outside any RPC call a "remote" mode keeps them); without a policy anyone may stream.
    struct StreamModeHooks : IKTVFSFSDBHooks {
        // Changed before each catalogue is made. The hooks object is declared outside the loop, so
        // it outlives every catalogue that points to it.
        int mode = 1;
        // Requests for media work are ignored, since only the stream mode matters here.
        void addFileTasks(KTVFSFSDB*, KTVFSFSDBMetadata*, unsigned) override {}
        int getStreamMode(KTVFSFSDB*) override { return mode; }
    } hooks;
    qbtest::writeFile(c->path("m.mp4"), "v");
    for (const char* mode : {"never", "remote", "always", static_cast<const char*>(nullptr)}) {
        qbtest::TempDir dir("qbcatres");
        zrtp_s* pool = nullptr;
        zrtp__new(&pool, "MIG", 1, -1);
        KTVFSFSDBSettings settings;
        // Each round opens another catalogue over the same folder as the fixture's, so "m.mp4" is
        // the same file with the same id each time.
        settings.basePath = c->root.c_str();
        settings.workerPool = pool;
        hooks.mode = KTXcodePolicy__streamMode(KTXcodePolicy__parseMode(mode));
        // In the last round the mode is null and no hooks are set, so the parsed mode is not used:
        // this is the case without a policy.
        if (mode) settings.hooks = &hooks;
        KTVFSFSDB* made = nullptr;
        ASSERT_EQ(KTVFSFSDB__new(&made, settings), 0);
        KTRef<KTVFSFSDB> db(made);
        // Waits for work that making the catalogue put on the pool, so the lookup does not run
        // beside it.
        qbtest::drainPool(pool);
        KTRef<IKTMetadataFile> video;
        ASSERT_EQ(db->getFileByPath(nullptr, "m.mp4", 0, nullptr, video.put(), nullptr, 0), 0);
        const bool never = mode && strcmp(mode, "never") == 0;
        // Without a reader, only "never" withholds the address. It is the file's id followed by a
        // fixed name.
        EXPECT_EQ(field(video.get(), "livestream"),
                  never ? "<absent>" : idOf("m.mp4") + "/a.xxj.als.m3u8")
            << (mode ? mode : "(none)");
        EXPECT_EQ(field(video.get(), "flvstream"),
                  never ? "<absent>" : idOf("m.mp4") + "/a.xxj.als.flv");
        // A caller on the local network, as its endpoint found it, is offered streams only
        // where the mode lets everyone stream; one elsewhere wherever streams are offered.
        KTRPCCaller lan;
        lan.lan = 1;
        // For "remote" the three checks give: offered with no caller, not offered on the local
        // network, offered elsewhere. "always" and no policy offer it in all three, "never" in
        // none.
        const bool offered = !mode || strcmp(mode, "always") == 0;
        EXPECT_EQ(field(video.get(), "livestream", &lan),
                  offered ? idOf("m.mp4") + "/a.xxj.als.m3u8" : "<absent>")
            << (mode ? mode : "(none)");
        KTRPCCaller away;
        away.lan = 0;
        EXPECT_EQ(field(video.get(), "livestream", &away),
                  never ? "<absent>" : idOf("m.mp4") + "/a.xxj.als.m3u8")
            << (mode ? mode : "(none)");
        // The order matters: the record goes first, then the catalogue is told to stop and is
        // released, and only then does the pool it works with shut down.
        video.reset();
        db->notifyVFSShutdown();
        db.reset();
        zrtp__shutdown(pool, 1);
    }
}

TEST_F(KTVFSFSDBResTest, DeletionLeavesNoRowNoDerivedFileAndNoOrphanOrigin) {
    KTRef<KTMap> props(KTMap__new(nullptr, 16, 16, nullptr));
    // The quotes and the words in this origin look like part of a query, so an origin matched by
    // careless text handling would be found wrongly or not at all.
    props->setStringAtKey("origin", "phone \"A\" or type = \"1\"", 0);
    // Two files and a folder of one origin; the origin record goes with the last of them.
    std::vector<std::string> ids;
    for (const char* rel : {"o1.jpg", "o2.jpg"}) {
        KTRef<IKTMetadataFile> f = file(rel);
        ASSERT_EQ(Catalogue::record(f.get())->applyCreateProperties(props.get()), 0);
        ASSERT_EQ(Catalogue::record(f.get())->commitChanges(), 0);
        ASSERT_EQ(writeResource(f.get(), KTVFS_RES_TN, "t"), 0);
        ids.push_back(f->getID());
    }
    char originId[KTVFSFSDB_ID_SIZE];
    // The origin's id is computed from its text, so the test can find the row without a lookup by
    // name. The row has type 102.
    KTVFSFSDBMetadata__makeOriginID("phone \"A\" or type = \"1\"", originId, sizeof originId);
    ASSERT_EQ(c->column("f_type", originId), "102");
    {
        auto r = c->byId(ids[0]);
        // This property is set on the first file so that it can be looked for after that file's
        // row has gone.
        Catalogue::record(r.get())->setPropertyText("kept", "for a new file");
        ASSERT_EQ(r->commitChanges(0), 0);
    }

    ASSERT_EQ(c->byId(ids[0])->deleteMetadata(0), 0);
    EXPECT_FALSE(fs::exists(c->path("o1.jpg")));
    EXPECT_EQ(c->column("f_fileid", ids[0]), "<no row>");
    EXPECT_FALSE(fs::exists(c->path(prefixOf(*c, ids[0]) + "TN-126")));
    // The row is gone but its property stays stored under the id. A new file at the same path gets
    // that id again and so finds the property.
    EXPECT_EQ(c->property(ids[0], "kept"), "for a new file");
    // The second picture still has this origin, so the origin's row must remain until that one is
    // deleted too.
    EXPECT_EQ(c->column("f_type", originId), "102");
    // The other picture keeps the month's date folder.
    EXPECT_EQ(treeOf(c->path(".xjdata/pdate")).size(), 1u);
    ASSERT_EQ(c->byId(ids[1])->deleteMetadata(0), 0);
    EXPECT_EQ(c->column("f_fileid", originId), "<no row>");

    // A folder tree: the folder on disk at once, the rows and derived files below it by the
    // background delete.
    std::vector<std::string> below;
    // Files at three depths, each with two derived files, and then the three folders: six ids that
    // must all have vanished at the end.
    for (const char* rel : {"tree/a.jpg", "tree/sub/b.jpg", "tree/sub/deeper/c.mp4"}) {
        KTRef<IKTMetadataFile> f = file(rel);
        ASSERT_EQ(writeResource(f.get(), KTVFS_RES_TN, "t"), 0);
        ASSERT_EQ(writeResource(f.get(), KTVFS_RES_PV, "p"), 0);
        below.push_back(f->getID());
    }
    for (const char* rel : {"tree", "tree/sub", "tree/sub/deeper"}) {
        ASSERT_TRUE(c->byPath(rel));
        below.push_back(idOf(rel));
    }
    KTRef<IKTMetadataFile> tree = c->byPath("tree");
    // Without the recursive flag a full folder stays, and so does everything of it.
    EXPECT_NE(tree->deleteMetadata(0), 0);
    EXPECT_TRUE(fs::exists(c->path("tree/a.jpg")));
    EXPECT_EQ(c->column("f_fileid", idOf("tree")), idOf("tree"));
    ASSERT_EQ(tree->deleteMetadata(0x1000000), 0);
    EXPECT_FALSE(fs::exists(c->path("tree")));
    // The rows below the folder are removed by queued work, so checking before the queue is empty
    // would depend on timing.
    drainQueue();
    for (const std::string& id : below) {
        EXPECT_EQ(c->column("f_fileid", id), "<no row>") << id;
        // The folder that would hold the derived files is checked, not just the files, so empty
        // folders left behind fail as well.
        EXPECT_FALSE(fs::exists(fs::path(c->path(prefixOf(*c, id))).parent_path())) << id;
    }
    // Only the catalogue's own files stay in its data folder: the date folders went with their
    // last members, their roots stay.
    for (const std::string& entry : treeOf(c->path(".xjdata")))
        EXPECT_TRUE(entry.rfind("xjdb", 0) == 0 || entry == "tn/" || entry == "pdate/" ||
                    entry == "vdate/")
            << entry;
}

TEST_F(KTVFSFSDBResTest, DeletesNeverReachOutsideTheCatalogue) {
    fs::create_directories(c->parent.path() + "/outside/inner");
    qbtest::writeFile(c->parent.path() + "/outside/victim", "keep");
    // The name ends like a thumbnail's, next to the path that the first crafted id below points
    // at, so a derived-file removal that followed the id could hit it.
    qbtest::writeFile(c->parent.path() + "/outside/victim___TN-126", "keep");
    qbtest::writeFile(c->parent.path() + "/outside/inner/x", "keep");
    // A link inside the shared folder leads out of it, for the rows whose path goes through "lnk".
    fs::create_symlink(c->parent.path() + "/outside", c->path("lnk"));
    file("ok.txt");
    // The listing starts at the parent of the shared folder, so it covers the outside files as
    // well. It is taken before the first crafted row exists.
    const std::set<std::string> before = treeOf(c->parent.path());

    // Rows whose stored paths or ids point elsewhere: lookups purge them, deletes refuse them,
    // and neither touches a file outside the shared folder or the catalogue's own files.
    struct Row {
        // The first row has a harmless path and an id that climbs out of the folder. The others
        // have plain ids and paths that leave the share, pass through the link, or name the data
        // folder, the database or the share itself.
        const char* id;
        const char* path;
        int type;
    } rows[] = {
        {"../.././../../outside/victim", "ok.txt", 0},
        {"crafted1", "../outside/victim", 0},
        {"crafted2", "/etc/hostname", 0},
        {"crafted3", "lnk/victim", 0},
        {"crafted4", "lnk", 1},
        {"crafted5", ".xjdata", 1},
        {"crafted6", ".xjdata/xjdb", 0},
        {"crafted7", "./.xjdata//tn", 1},
        {"crafted8", "ok.txt/../../outside", 1},
        {"crafted9", ".", 1},
    };
    for (const Row& r : rows) {
        // Flags 7 claim that all three derived files exist (1 + 2 + 4), so a deletion has a reason
        // to look for them under the crafted id.
        c->exec(
            std::string("INSERT OR REPLACE INTO vfs_files (f_fileid, f_type, f_name, f_path, ") +
            "f_dbflags) VALUES ('" + r.id + "', " + std::to_string(r.type) + ", 'x', '" + r.path +
            "', 7)");
        KTRef<IKTMetadataFile> found = c->byId(r.id);
        // The lookup may already have dropped the row, and then there is nothing left to delete.
        // Otherwise the deletion is tried with the recursive flag, which reaches furthest.
        if (found) {
            KTRef<IKTVFSDBMeta> meta;
            ASSERT_EQ(meta.query(found.get(), KTTYPE_IID_IKTVFSDBMETA), 0);
            int rc = meta->deleteMetadataImpl(0x1000000, false);
            // The row with the path "ok.txt" names a real file of the share and may be deleted, so
            // its result is left open. That is also why this file is left out of the comparison
            // below.
            if (std::string(r.path) != "ok.txt") {
                EXPECT_NE(rc, 0) << r.id;
            }
        }
        // The tree is compared after every row, so a loss is reported with the id that caused it.
        // Only missing entries count; new ones are allowed.
        std::set<std::string> after = treeOf(c->parent.path());
        for (const std::string& entry : before) {
            // The database's own journal comes and goes.
            if (entry != "share/ok.txt" && entry.find("xjdb-") == std::string::npos) {
                EXPECT_TRUE(after.count(entry)) << r.id << ": " << entry;
            }
        }
    }
    // The listing shows only that the names survive, so the content is checked as well.
    EXPECT_EQ(qbtest::readFile(c->parent.path() + "/outside/victim___TN-126"), "keep");
    // The catalogue still works on its own file.
    EXPECT_TRUE(file("still.txt"));
    EXPECT_EQ(c->column("f_fileid", idOf("still.txt")), idOf("still.txt"));
    // The root is never deleted, and a purge of a folder neither touches the disk nor queues.
    KTRef<IKTVFSDBMeta> root;
    // The looked-up record is a temporary and goes at the end of this statement. The query gives a
    // reference of its own, which keeps the object alive for the next calls.
    ASSERT_EQ(root.query(c->byId("0").get(), KTTYPE_IID_IKTVFSDBMETA), 0);
    EXPECT_EQ(root->deleteMetadataImpl(0x1000000, false), ZR_EINVAL);
    EXPECT_EQ(root->deleteMetadataImpl(0, true), ZR_EINVAL);
    EXPECT_TRUE(fs::exists(c->path("still.txt")));
}

}  // namespace
