// The catalogue as a VFS over a real folder and a real SQLite file: factory, faces, lookups,
// derived resources, bulk property loads, the operations on files below the base folder, the
// catalogue stream and the shutdown.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/ktvfs_fsdbstream.h"
#include "core/ktiter.h"
#include "core/ktmap.h"
#include "media/ktvfs_xcodebg.h"
#include "net/ktdiag.h"
#include "runtime/zrfault.h"
#include "tests/catalogue/catvfs_testutil.h"
#include "tests/net/http_exchange.h"
#include "vfs/ktsvcexp.h"
#include "vfs/ktsvcmuxifc.h"

namespace {

using cattest::Catalogue;
using cattest::idOf;
using cattest::readAllOf;

// Drives the factory first with two folders it must refuse, then checks one live catalogue's faces
// and path getters, and last makes a second catalogue that is given queue hooks and a worker pool,
// to see when the hooks' face is answered.
TEST(KTVFSFSDBFactoryTest, FolderChecksAndEveryFace) {
    qbtest::TempDir dir("qbcatfac");
    qbtest::writeFile(dir / "plain", "x");
    KTVFSFSDB* db = nullptr;
    KTVFSFSDBSettings settings;
    std::string missing = dir / "missing", plain = dir / "plain";
    settings.basePath = missing.c_str();
    // A folder that is not there and a path that is a plain file get different codes, so a caller
    // can tell an absent disk from a wrong setting. Both refusals must leave the out pointer null.
    EXPECT_EQ(KTVFSFSDB__new(&db, settings), ZR_ENOENT);
    settings.basePath = plain.c_str();
    EXPECT_EQ(KTVFSFSDB__new(&db, settings), ZR_EINVAL);
    EXPECT_EQ(db, nullptr);

    Catalogue c;
    ASSERT_EQ(c.rcNew, 0);
    EXPECT_STREQ(c.vfs()->getVFSType(), "FS");
    // getifc hands out a counted reference as a bare void pointer. The loop gives each one back at
    // once; a reference kept here would hold the catalogue beyond the end of the fixture.
    for (unsigned iid : {0x10000000u, 0x10000050u, 0x10000057u, 0x10000058u, 0x1000005au,
                         0x1000005bu, 0x1000005fu, 0x100000a1u, 0x3000000du, 0x3000000fu}) {
        void* face = nullptr;
        ASSERT_EQ(c.db->getifc(iid, &face), 0) << std::hex << iid;
        static_cast<IKTObj*>(face)->dnref();
    }
    // 0x100000a0 is refused here because this catalogue was not given hooks through queueHooks.
    // The same id is answered further down by the one that was.
    for (unsigned iid : {0x100000a0u, 0x100000dbu, 0x12345678u}) {
        void* face = nullptr;
        EXPECT_EQ(c.db->getifc(iid, &face), ZR_ENOENT) << std::hex << iid;
    }
    char buf[4096];
    int n = c.db->getDataPath(buf, sizeof buf);
    EXPECT_EQ(std::string(buf), c.root + "/.xjdata");
    // "/.xjdata" has 8 characters, so a root of 10 characters gives a text of 18 and a result of
    // 19. A null buffer of size 0 gets the same number. A buffer of exactly that size is still
    // refused, so a caller has to offer more than the number returned.
    EXPECT_EQ(n, int(c.root.size()) + 9);
    EXPECT_EQ(c.db->getDataPath(nullptr, 0), n);
    EXPECT_EQ(c.db->getDataPath(buf, n), ZR_ENOSPC);
    // Unlike getDataPath, this result is the bare length of the text with nothing added, so the
    // two numbers can't be used alike when sizing a buffer.
    EXPECT_EQ(c.db->getRootPath(buf, sizeof buf), int(c.root.size()));
    EXPECT_EQ(std::string(buf), c.root);
    KTRef<IKTVFSEventManager> em;
    ASSERT_EQ(c.db->getEventManager(em.put()), 0);
    // The two overloads must lead to one object: the first fills a counted reference, which the
    // KTRef releases, the second returns a plain pointer that is not released here.
    EXPECT_EQ(em.get(), static_cast<IKTVFSEventManager*>(c.db->getEventManager()));
    // The queue commands' hooks are answered while the catalogue runs, when it was given them.
    KTRef<KTVFSBGXcodeAPI> api;
    ASSERT_EQ(KTVFSBGXcode::createAPI(nullptr, KTVFSBGXcodeSettings{}, api.put()), 0);
    qbtest::TempDir other("qbcathooks");
    KTVFSFSDBSettings withHooks;
    withHooks.basePath = other.path().c_str();
    withHooks.queueHooks = api.get();
    // The test makes the pool and the test ends it; the catalogue only borrows it. That fixes the
    // order at the end of this part: shutdown, drop the last reference, then end the pool.
    zrtp_s* pool = nullptr;
    ASSERT_EQ(zrtp__new(&pool, "MIG2", 1, -1), 0);
    withHooks.workerPool = pool;
    ASSERT_EQ(KTVFSFSDB__new(&db, withHooks), 0);
    KTRef<KTVFSFSDB> hooked(db);
    void* face = nullptr;
    ASSERT_EQ(hooked->getifc(0x100000a0u, &face), 0);
    // The address is compared after a cast to the hooks interface because an object with several
    // bases has a different address for each of them. Comparing with the plain object pointer
    // could fail although the right face came back.
    EXPECT_EQ(face, static_cast<void*>(static_cast<IKTVFSBackgroundQueueAPIHooks*>(api.get())));
    static_cast<IKTObj*>(face)->dnref();
    // The object is still alive here through its reference, yet from the shutdown on the hooks are
    // withdrawn, so the same id turns from found to ZR_ENOENT.
    hooked->notifyVFSShutdown();
    EXPECT_EQ(hooked->getifc(0x100000a0u, &face), ZR_ENOENT);
    // The catalogue has to be gone before its pool is, since it was made with a pointer to it.
    hooked.reset();
    zrtp__shutdown(pool, 1);

    KTVFSStatFS st;
    ASSERT_EQ(c.vfs()->statFS(&st), 0);
    EXPECT_GT(st.blocks, 0u);
    // Both bits of the mask have to be set; a value with just one of them, such as 0x1000, fails
    // the check.
    EXPECT_EQ(st.flags & 0x3000, 0x3000u);
}

// The older catalogues' folder-sync rows come out as "foldersync" maps, a missing sub-device as
// "(NULL)"; a catalogue without rows gives an empty list.
TEST(KTVFSFSDBFolderSyncTest, RowsBecomeFolderSyncRecords) {
    Catalogue c;
    ASSERT_EQ(c.rcNew, 0);
    // Drains the iterator into plain maps so the checks can index by row and key. A key without
    // text is left out of the map, and reading it later gives an empty string, which then fails
    // the comparison.
    auto records = [&] {
        std::vector<std::map<std::string, std::string>> out;
        KTRef<IKTIter> iter;
        EXPECT_EQ(c.db->iterateFolderSyncs(iter.put()), 0);
        // The tag goes in as the wanted type and may come back changed, which is why it is set
        // again at the end of each round.
        unsigned tag = KTTYPE_IID_IKTMAP;
        void* value = nullptr;
        while (iter && iter->getNext(&tag, &value) == 0 && value) {
            // Takes over the reference that getNext handed out, so each map is released at the end
            // of its round.
            KTRef<IKTMap> map(static_cast<IKTMap*>(value));
            std::map<std::string, std::string> fields;
            for (const char* key :
                 {"srcfileid", "dstfileid", "dstdeviceid", "dstserviceid", "isenabled", "subdevid"})
                if (const char* text = map->getString(key)) fields[key] = text;
            out.push_back(fields);
            tag = KTTYPE_IID_IKTMAP;
        }
        return out;
    };
    EXPECT_TRUE(records().empty());
    sqlite3* conn = nullptr;
    // The rows are written over a connection of their own, which the test has to close; the
    // catalogue then sees them as rows that were already in the database.
    ASSERT_EQ(c.db->dbOpenStandalone(&conn), 0);
    // The two rows differ in each respect that is checked: one is enabled and has a NULL
    // sub-device, the other is disabled and names one.
    ASSERT_EQ(
        sqlite3_exec(conn,
                     "INSERT INTO vfs_folder_syncs (fs_srcfileid, fs_dstfileid, "
                     "fs_dstdeviceid, fs_dstserviceid, fs_isenabled, fs_subdevid) VALUES "
                     "('S1', 'D1', 'DEV', 'SVC', 1, NULL), ('S2', 'D2', 'DEV', 'SVC', 0, 'sub')",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(conn);
    auto rows = records();
    ASSERT_EQ(rows.size(), 2u);
    // The checks by index count on the rows coming back in the order they were inserted, S1 before
    // S2.
    EXPECT_EQ(rows[0]["srcfileid"], "S1");
    EXPECT_EQ(rows[0]["dstdeviceid"], "DEV");
    EXPECT_EQ(rows[0]["isenabled"], "1");
    EXPECT_EQ(rows[0]["subdevid"], "(NULL)");
    EXPECT_EQ(rows[1]["dstfileid"], "D2");
    EXPECT_EQ(rows[1]["isenabled"], "0");
    EXPECT_EQ(rows[1]["subdevid"], "sub");
}

// Runs a table of path spellings against real files. Dots are resolved inside the folder, so
// "x/y/../b" finds x/b, while "x/../../etc" goes from x to the base folder and then above it and
// is not found.
TEST(KTVFSFSDBLookupTest, PathsDotsAndStartFolders) {
    Catalogue c;
    std::filesystem::create_directories(c.path("x/y"));
    qbtest::writeFile(c.path("x/b"), "b");
    // Two names that merely begin with dots. "x/..foo" must be found as an ordinary name, whereas
    // "..top" is refused at the start of a path although the file is there.
    qbtest::writeFile(c.path("x/..foo"), "f");
    qbtest::writeFile(c.path("..top"), "t");
    // The empty path stands for the base folder, whose record has the path "." and the fixed id
    // "0". A trailing slash is dropped, so "x/" finds the same record as "x".
    struct Case {
        const char* path;
        int rc;
        const char* found;  // relative path of the object found
    } cases[] = {
        {"x/b", 0, "x/b"},
        {"/x/b", 0, "x/b"},
        {"x/y/../b", 0, "x/b"},
        {"x/..foo", 0, "x/..foo"},
        {"..top", ZR_ENOENT, ""},
        {"../x", ZR_ENOENT, ""},
        {"..", ZR_ENOENT, ""},
        {"x/../../etc", ZR_ENOENT, ""},
        {"x/nothing", ZR_ENOENT, ""},
        {"", 0, "."},
        {"x/", 0, "x"},
    };
    for (const Case& k : cases) {
        int rc = 0;
        KTRef<IKTMetadataFile> f = c.byPath(k.path, &rc);
        EXPECT_EQ(rc, k.rc) << k.path;
        if (k.rc == 0 && f) {
            EXPECT_STREQ(Catalogue::record(f.get())->getPath(), k.found) << k.path;
            // Ids other than the root's can be foretold from the relative path, which is what idOf
            // does. The spelling that was asked for must not show in the id: "/x/b" and "x/y/../b"
            // both give the id of "x/b".
            EXPECT_EQ(std::string(f->getID()), std::string(k.found) == "." ? "0" : idOf(k.found));
        }
    }
    // Below a start folder; the row is made on the way.
    KTRef<IKTMetadataFile> x = c.byPath("x");
    // The start folder goes in through ctx.folder and the path is taken relative to it, so "b"
    // means x/b and not a file b in the base folder.
    KTVFSContext ctx{};
    ctx.path = "b";
    ctx.folder = x.get();
    char name[64] = "";
    ASSERT_EQ(c.vfs()->lookupPath(&ctx, 0, name, sizeof name), 0);
    // The lookup leaves references of its own in the context, and these two KTRefs take them over.
    // The one held by x stays separate, so both can be released.
    KTRef<IKTMetadataFile> folder(ctx.folder), object(ctx.object);
    EXPECT_STREQ(name, "b");
    EXPECT_EQ(object->getID(), idOf("x/b"));
    EXPECT_EQ(c.column("f_path", idOf("x/b")), "x/b");
    EXPECT_EQ(c.column("f_parentid", idOf("x/b")), idOf("x"));
}

// A service entry as the multiplexer makes it, as far as the catalogue uses it: a real record
// keeps the posted messages; command handlers are counted.
class EntryDouble : public KTObjImpl<IKTSVCMuxService> {
  public:
    // Builds the real record that postMessage and getDetails work on, with the id "svc-7" that the
    // catalogue later reports as its own.
    EntryDouble() { KTSVCExpDetails__new(details.put(), "xxj:plugfs", "svc-7", "Share", nullptr); }
    int getifc(unsigned, void**) override { return ZR_ENOENT; }
    int64_t getLastOperationTime() override { return 0; }
    int postMessage(int32_t code, const char* text, IKTObj* d) override {
        return details->addMessage(code, text, d);
    }
    // The comma expression changes the count and still returns 0 for success. Removal mirrors it,
    // so the count is the handlers added less those removed.
    int addCommandHandler(IKTServiceCommandHandler*) override { return ++handlers, 0; }
    int removeCommandHandler(IKTServiceCommandHandler*) override { return --handlers, 0; }
    const char* getType() override { return "xxj:plugfs"; }
    const char* getID() override { return "svc-7"; }
    const char* getName() override { return "Share"; }
    // The caller gets a counted reference of its own: retain adds one and release lets go of the
    // wrapper without giving it back. Without that the caller's release would take away the
    // double's own reference.
    int getDetails(IKTExportedService** out) override {
        *out = KTRef<IKTExportedService>::retain(details.get()).release();
        return 0;
    }
    int getVFS(IKTVFS**) override { return ZR_ENOENT; }
    int getExtraObject(IKTObj**) override { return ZR_ENOENT; }
    int getFeature(const char*, IKTSVCFeature**, const KTRPCCaller*) override { return ZR_ENOENT; }
    int addOperationListener(IKTServiceEventListener*) override { return ZR_ENOTIMPL; }
    int removeOperationListener(IKTServiceEventListener*) override { return ZR_ENOTIMPL; }
    int getLastOperationText(char*, int) override { return 0; }

    KTRef<KTSVCExpDetails> details;
    // Handlers registered at the moment: 1 while the catalogue holds this entry, 0 again after
    // clearEntry.
    int handlers = 0;
};

// The catalogue's diagnostics page over the real site: it shows what the catalogue recorded
// beneath its folder, and looking records nothing: not a file the scan has not reached, not what
// a link leads to outside, not the catalogue's own files nor the disk id file.
TEST(KTVFSFSDBDiagTest, ThePageShowsOnlyRecordedObjectsBeneathTheFolder) {
    Catalogue c;
    qbtest::TempDir outside("qbcatdiagout");
    // The length is a marker. If the page ever reached this file, its size 12345 would stand in
    // the body, and the checks below look for just that number.
    qbtest::writeFile(outside / "secret", std::string(12345, 's'));
    ASSERT_EQ(symlink(outside.path().c_str(), c.path("out").c_str()), 0);
    qbtest::writeFile(c.path("seen.txt"), "seen");
    qbtest::writeFile(c.path("unseen.txt"), "unseen");
    qbtest::writeFile(c.path(".xjid"), "diskid=x\n");
    int rc = 0;
    // This lookup is what gives seen.txt its row. unseen.txt is deliberately not looked up, so it
    // lies in the folder without being recorded.
    ASSERT_TRUE(c.byPath("seen.txt", &rc)) << rc;

    nettest::Server server{nullptr, "/"};
    KTDiagSettings settings;
    settings.diagauth = "ZGlhZzpjYXQ=";
    ASSERT_EQ(KTDiag__bindHTTPServer(server.http, "/wvdiag/", &settings, nullptr), 0);
    // Asks over a real connection and returns the body alone. The header repeats the string that
    // was set as diagauth.
    auto page = [&](const std::string& path) {
        return nettest::httpExchange(server.port, "GET", "/wvdiag/VFSFS-share/" + path,
                                     {"Authorization: Basic ZGlhZzpjYXQ="})
            .body;
    };
    // The positive case comes first: it proves that the page works and the request is accepted, so
    // the refusals below are not just the answer of a broken page.
    EXPECT_NE(page("seen.txt").find("File Size:"), std::string::npos);
    // Several spellings of the same refusals: a dot-dot that would lead back to a recorded file,
    // the data folder in capitals, and its leading dot written as %2E. Each has to end at "No Such
    // File".
    for (const char* path : {"unseen.txt", "out/secret", "out/../seen.txt", ".xjdata/xjdb",
                             ".xjdata", ".xjid", ".XJDATA/xjdb", "%2Exjdata/xjdb"}) {
        SCOPED_TRACE(path);
        const std::string body = page(path);
        EXPECT_NE(body.find("No Such File: "), std::string::npos) << body;
        EXPECT_EQ(body.find("12345"), std::string::npos);
    }
    for (const char* path : {"unseen.txt", "out/secret", "out", ".xjdata/xjdb", ".xjdata", ".xjid"})
        EXPECT_EQ(c.column("f_fileid", idOf(path)), "<no row>") << path;
    // The root's children are a listing, recorded as every listing is; never the disk id file.
    EXPECT_EQ(page("").find(".xjid"), std::string::npos);
    // Asked again because the listing just made may have recorded the children of the root, the
    // link among them. Even then the file behind the link must be neither shown nor given a row.
    EXPECT_EQ(page("out/secret").find("12345"), std::string::npos);
    EXPECT_EQ(c.column("f_fileid", idOf("out/secret")), "<no row>");
    // The page is unbound while the server and the catalogue still exist; both go only at the end
    // of the scope.
    EXPECT_EQ(KTDiag__shutdown(server.http), 0);
}

// Moves the whole base folder away and back while an entry is set, and follows the message on that
// entry: posted by the first failed lookup, not doubled by the next, taken back by the first
// lookup that succeeds.
TEST(KTVFSFSDBLookupTest, MissingRootShowsOneServiceMessageUntilItIsBack) {
    Catalogue cat;
    ASSERT_TRUE(cat.db);
    KTRef<IKTSVCMuxee> muxee;
    ASSERT_EQ(muxee.query(cat.vfs(), KTTYPE_IID_IKTSVCMUXEE), 0);
    KTRef<EntryDouble> entry(new EntryDouble);
    // Setting the entry has two effects that are checked: the catalogue registers one command
    // handler with it and takes the entry's id as its own VFS id.
    ASSERT_EQ(muxee->setEntry(entry.get()), 0);
    EXPECT_EQ(entry->handlers, 1);
    EXPECT_STREQ(cat.db->getVFSID(), "svc-7");

    const std::string moved = cat.root + ".away";
    ASSERT_EQ(rename(cat.root.c_str(), moved.c_str()), 0);
    int rc = 0;
    EXPECT_FALSE(cat.byId("0", &rc));
    EXPECT_EQ(rc, ZR_ENOENT);
    // The second failed lookup is there for the count that follows. A message for each failure
    // would make it 2 instead of 1.
    EXPECT_FALSE(cat.byId("0"));
    ASSERT_EQ(entry->details->getMessageCount(), 1);
    KTRef<IKTIter> messages;
    ASSERT_EQ(entry->details->getMessages(messages.put()), 0);
    unsigned type = KTTYPE_IID_IKTEXPORTEDSERVICEMESSAGE;
    void* item = nullptr;
    ASSERT_EQ(messages->getNext(&type, &item), 0);
    // Takes over the reference from getNext, so the message object is released before the fixture
    // goes.
    KTRef<IKTExportedServiceMessage> message(static_cast<IKTExportedServiceMessage*>(item));
    char text[64];
    message->getDescription(text, sizeof text);
    EXPECT_EQ(message->getCode(), 1000);
    EXPECT_STREQ(text, "Filesystem Root Missing");

    ASSERT_EQ(rename(moved.c_str(), cat.root.c_str()), 0);
    // Finding the root again is what withdraws the message. Nothing else tells the catalogue that
    // the folder is back.
    EXPECT_TRUE(cat.byId("0"));
    EXPECT_EQ(entry->details->getMessageCount(), 0);
    // Clearing the entry must take the command handler away too, or the entry would go on calling
    // into a catalogue that no longer belongs to it.
    EXPECT_EQ(muxee->clearEntry(), 0);
    EXPECT_EQ(entry->handlers, 0);
}

// While the shared folder is away (a moved folder, a disk unplugged from under its mount point)
// nothing looked up or searched is taken for a removed file: the marks the user gave survive
// until the folder is back, and then a file really gone is forgotten as before.
TEST(KTVFSFSDBLookupTest, RowsOutliveTheRootsAbsence) {
    Catalogue cat;
    ASSERT_TRUE(cat.db);
    std::filesystem::create_directories(cat.path("d"));
    // Both files lie in a subfolder, so with the base folder away their parent is missing as well.
    // That must not be read as the removal of either.
    const std::vector<std::string> files = {"d/beach.jpg", "d/notes.txt"};
    for (const std::string& f : files) {
        qbtest::writeFile(cat.path(f), f);
        KTRef<IKTMetadataFile> file = cat.byPath(f);
        ASSERT_TRUE(file) << f;
        // The value is passed as a non-const void pointer, which is why the literal needs the
        // cast; the type tag tells how to read it.
        file->setProperty("description", KTTYPE_STRING, (void*)"kept");
        file->setProperty("favorite", KTTYPE_STRING, (void*)"1");
        file->setProperty("private", KTTYPE_STRING, (void*)"1");
        // The marks reach the row with the commit, and the checks read the row directly.
        ASSERT_EQ(file->commitChanges(0), 0);
    }
    // Reads the three columns straight from the table, without a lookup that could itself change
    // the row. A file with its marks intact gives "kept 1 1".
    auto marks = [&](const std::string& f) {
        const std::string id = idOf(f);
        return cat.column("f_description", id) + " " + cat.column("f_favorite", id) + " " +
               cat.column("f_private", id);
    };
    ASSERT_EQ(marks(files[0]), "kept 1 1");
    ASSERT_EQ(marks(files[1]), "kept 1 1");
    // Returns the names found. If no iterator came back the result is the single name "<failed>",
    // so a failed search can't pass for an empty one.
    auto search = [&](const char* criteria) {
        KTRef<IKTIter> found;
        EXPECT_EQ(cat.db->advSearchFiles(nullptr, criteria, "name", 0, 0, 0, found.put()), 0);
        return found ? cattest::drainNames(found.get()) : cattest::Names{"<failed>"};
    };

    const std::string moved = cat.root + ".away";
    ASSERT_EQ(rename(cat.root.c_str(), moved.c_str()), 0);
    std::filesystem::create_directories(cat.root);  // an empty mount point left behind
    // The first round has an empty folder in place of the real one, the second has nothing there.
    // The remove at the end of the first round makes the difference.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "an empty folder in its place" : "nothing in its place");
        for (const std::string& f : files) {
            int rc = 0;
            EXPECT_FALSE(cat.byId(idOf(f), &rc)) << f;
            EXPECT_EQ(rc, ZR_ENOENT);
            EXPECT_FALSE(cat.byPath(f));
        }
        // What these searches return is left open while the folder is away; only their success is
        // checked. They run for their effect on the rows, which must be none.
        search("favorite = \"1\"");
        search("name contains \"o\"");
        std::filesystem::remove(cat.root);
    }
    ASSERT_EQ(rename(moved.c_str(), cat.root.c_str()), 0);
    for (const std::string& f : files) EXPECT_EQ(marks(f), "kept 1 1") << f;
    EXPECT_EQ(search("favorite = \"1\""), (cattest::Names{"beach.jpg", "notes.txt"}));

    // Now a single file goes while the base folder is present. This time the lookup must drop its
    // row, and the neighbour's marks have to stay.
    ASSERT_EQ(unlink(cat.path(files[1]).c_str()), 0);
    EXPECT_FALSE(cat.byId(idOf(files[1])));
    EXPECT_EQ(cat.column("f_fileid", idOf(files[1])), "<no row>");
    EXPECT_EQ(marks(files[0]), "kept 1 1");
}

// Looks up a name below a virtual folder, which has no directory of its own. The child is found
// through its parent id and name in the table.
TEST(KTVFSFSDBLookupTest, VirtualPathWalksTheRows) {
    Catalogue c;
    KTRef<IKTMetadataFile> album, photo;
    qbtest::writeFile(c.path("p.jpg"), "jpg");
    ASSERT_EQ(c.vfs()->createObject(nullptr, nullptr, "Album", 7, 0, nullptr, album.put()), 0);
    ASSERT_EQ(c.column("f_type", album->getID()), "7");
    // A member row under the virtual folder, as the folder maintenance files one.
    c.exec(
        "INSERT INTO vfs_files (f_fileid, f_type, f_parentid, f_name, f_path) VALUES ('m1', "
        "0, '" +
        std::string(album->getID()) + "', 'p.jpg', 'p.jpg')");
    KTVFSContext ctx{};
    ctx.path = "p.jpg";
    ctx.folder = album.get();
    ASSERT_EQ(c.vfs()->lookupPath(&ctx, 0, nullptr, 0), 0);
    KTRef<IKTMetadataFile> folder(ctx.folder), object(ctx.object);
    // The id "m1" exists only in the inserted row. An id derived from the path p.jpg would mean
    // that the disk had been searched instead of the rows.
    EXPECT_STREQ(object->getID(), "m1");
    KTVFSContext bad{};
    bad.path = "nothing";
    bad.folder = album.get();
    EXPECT_EQ(c.vfs()->lookupPath(&bad, 0, nullptr, 0), ZR_ENOENT);
    // Even a failed lookup leaves a reference in ctx.folder, and the caller has to take it over.
    KTRef<IKTMetadataFile> badFolder(bad.folder);
    bad = {};
    // p.jpg does exist in the base folder, but a virtual folder offers no way up to it, so the
    // dot-dot is answered with ZR_ENOENT.
    bad.path = "../p.jpg";
    bad.folder = album.get();
    EXPECT_EQ(c.vfs()->lookupPath(&bad, 0, nullptr, 0), ZR_ENOENT);
    // Takes over the reference from the second failure and lets go of the one kept from the first.
    badFolder.reset(bad.folder);
}

TEST(KTVFSFSDBLookupTest, RootDerivedResourcesAndEmptyRows) {
    Catalogue c;
    qbtest::writeFile(c.path("p.jpg"), "jpg");
    KTRef<IKTMetadataFile> root = c.byId("0");
    ASSERT_TRUE(root);
    EXPECT_STREQ(Catalogue::record(root.get())->getPath(), ".");
    KTRef<IKTMetadataFile> photo = c.byPath("p.jpg");
    const std::string id = photo->getID();
    int rc = 0;
    // The id of a thumbnail is its owner's id behind "XXJTN-". It names nothing until a thumbnail
    // has been written, although the photo itself is known.
    c.byId("XXJTN-" + id, &rc);
    EXPECT_EQ(rc, ZR_ENOENT);
    // A private photo of its owner with a thumbnail written through the photo's resource.
    c.exec(
        "UPDATE vfs_files SET f_ownerid='0123456789abcdef0123456789abcdef', f_private=1 "
        "WHERE f_fileid='" +
        id + "'");
    photo = c.byId(id);
    KTRef<IKTStream> tn;
    // Writing goes through the photo, which chooses the place and name of the derived file. The
    // lookup by id below must then arrive at that same file.
    ASSERT_EQ(photo->openMetadataFileStream(KTVFS_RES_TN, KTVFS_OPEN_WRITE_NEW, tn.put(),
                                            "image/jpeg", nullptr, nullptr),
              0);
    ASSERT_EQ(tn->write("thumb", 5), 5);
    tn->close();
    KTRef<IKTMetadataFile> resource = c.byId("XXJTN-" + id, &rc);
    ASSERT_EQ(rc, 0);
    char prefix[1024];
    // The prefix is relative to the base folder and ends where the resource's own name begins, so
    // adding "TN-126" gives the whole relative path.
    ASSERT_GT(c.db->getTNPathPrefix(prefix, sizeof prefix, id.c_str(), false), 0);
    EXPECT_EQ(std::string(Catalogue::record(resource.get())->getPath()),
              std::string(prefix) + "TN-126");
    EXPECT_EQ(qbtest::readFile(c.path(std::string(prefix) + "TN-126")), "thumb");
    // The resource answers for its owner's access, so the private filter hides it too.
    unsigned type = KTTYPE_STRING;
    void* value = nullptr;
    // Neither value was set on the thumbnail; both come from the owner's row that was updated
    // above.
    ASSERT_EQ(resource->getProperty("private", &type, &value), 0);
    EXPECT_STREQ(static_cast<const char*>(value), "1");
    EXPECT_STREQ(Catalogue::record(resource.get())->getOwnerID(),
                 "0123456789abcdef0123456789abcdef");
    // A row without a path is not an object.
    c.exec("INSERT INTO vfs_files (f_fileid, f_type, f_path) VALUES ('nopath', 0, '')");
    c.byId("nopath", &rc);
    EXPECT_EQ(rc, ZR_ENOENT);
    // Without its base folder the root is not found; back again it is.
    std::filesystem::rename(c.root, c.root + ".away");
    c.byId("0", &rc);
    EXPECT_EQ(rc, ZR_ENOENT);
    std::filesystem::rename(c.root + ".away", c.root);
    c.byId("0", &rc);
    EXPECT_EQ(rc, 0);
}

// Shows that prepareBulkResponse loads the properties ahead. The property rows are deleted before
// the objects are asked, so an object that queried the table at that point would find nothing.
TEST(KTVFSFSDBLookupTest, BulkResponseLoadsPropertiesInOneQuery) {
    Catalogue c;
    std::vector<KTRef<IKTMetadataFile>> files;
    for (int i = 0; i < 3; ++i) {
        std::string name = "f" + std::to_string(i);
        qbtest::writeFile(c.path(name), name);
        KTRef<IKTMetadataFile> f = c.byPath(name);
        f->setProperty("tag", ("v" + std::to_string(i)).c_str());
        // The commit puts the property into vfs_property, where the bulk query has to find it.
        ASSERT_EQ(f->commitChanges(0), 0);
    }
    KTRef<KTListIterator> list(
        new KTListIterator(nullptr, KTTYPE_IID_IKTMETADATAFILE, KTLISTITER_OWNLIST, nullptr));
    for (int i = 0; i < 3; ++i) list->append(c.byId(idOf("f" + std::to_string(i))).get());
    KTRef<IKTIter> prepared(c.vfs()->prepareBulkResponse(list.get()));
    ASSERT_TRUE(prepared);
    // The rows go: what the objects answer now came from the one query.
    c.exec("DELETE FROM vfs_property");
    // The prepared iterator must keep the order of the list: the first object answers "v0", the
    // second "v1" and the third "v2".
    for (int i = 0; i < 3; ++i) {
        unsigned tag = KTTYPE_IID_IKTMETADATAFILE;
        void* value = nullptr;
        ASSERT_EQ(prepared->getNext(&tag, &value), 0);
        KTRef<IKTMetadataFile> f(static_cast<IKTMetadataFile*>(value));
        unsigned type = KTTYPE_STRING;
        void* text = nullptr;
        ASSERT_EQ(f->getProperty("tag", &type, &text), 0) << i;
        EXPECT_EQ(std::string(static_cast<const char*>(text)), "v" + std::to_string(i));
    }
}

TEST(KTVFSFSDBLookupTest, SharedFilesAreThoseWithAShareProperty) {
    Catalogue c;
    for (const char* name : {"a", "b", "c"}) qbtest::writeFile(c.path(name), name);
    for (const char* name : {"a", "c"}) {
        KTRef<IKTMetadataFile> f = c.byPath(name);
        f->setProperty("share", "friends");
        ASSERT_EQ(f->commitChanges(0), 0);
    }
    // b is looked up so that it has a row as well. It must be left out for want of the property
    // and not because the catalogue doesn't know it.
    c.byPath("b");
    KTRef<IKTIter> shared;
    ASSERT_EQ(c.db->iterateSharedFiles(shared.put()), 0);
    std::vector<std::string> names;
    for (;;) {
        unsigned tag = KTTYPE_IID_IKTMETADATAFILE;
        void* value = nullptr;
        if (shared->getNext(&tag, &value) != 0) break;
        KTRef<IKTMetadataFile> f(static_cast<IKTMetadataFile*>(value));
        names.push_back(f->getName());
    }
    // The order of the iterator is not part of what is tested, so the names are sorted before they
    // are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "c"}));
}

// Goes through what createObject refuses, what it does with a file that is already there, how it
// treats the time of the parent folder, and how derived names turn into ids.
TEST(KTVFSFSDBCreateTest, RefusalsFoldersAndOverwrite) {
    Catalogue c;
    KTRef<IKTMetadataFile> root = c.byId("0"), made;
    qbtest::writeFile(c.path("plain"), "p");
    KTRef<IKTMetadataFile> plain = c.byPath("plain");
    // A plain file can't be a parent here. The second refusal is for a name that begins like a
    // reserved id, the third for an empty name.
    EXPECT_EQ(c.vfs()->createObject(nullptr, plain.get(), "x", 0, 0, nullptr, made.put()),
              ZR_EUNSUPP);
    EXPECT_EQ(c.vfs()->createObject(nullptr, root.get(), "XXJID-abc", 0, 0, nullptr, made.put()),
              ZR_EINVAL);
    EXPECT_EQ(c.vfs()->createObject(nullptr, root.get(), "", 0, 0, nullptr, made.put()), ZR_EINVAL);
    ASSERT_EQ(c.vfs()->createObject(nullptr, root.get(), "dir", 1, 0, nullptr, made.put()), 0);
    EXPECT_EQ(c.column("f_type", made->getID()), "1");
    EXPECT_EQ(c.vfs()->createObject(nullptr, root.get(), "dir", 1, 0, nullptr, made.put()),
              ZR_EEXIST);
    // An existing file is opened as it is, emptied with "overwrite" true, refused with false.
    KTRef<KTMap> p(KTMap__new(nullptr, 16, 16, nullptr));
    // Without a parameter map the existing file is opened and its content left alone, in contrast
    // to the folder above, where a second create is an error.
    ASSERT_EQ(c.vfs()->createObject(nullptr, root.get(), "plain", 0, 0, nullptr, made.put()), 0);
    EXPECT_EQ(qbtest::readFile(c.path("plain")), "p");
    // The flag is given as text and read as a truth value: "no" turns the create into a refusal,
    // "yes" empties the file. The same map serves both, with the value replaced in between.
    p->setStringAtKey("overwrite", "no", 0);
    EXPECT_EQ(c.vfs()->createObject(nullptr, root.get(), "plain", 0, 0, p.get(), made.put()),
              ZR_EEXIST);
    p->setStringAtKey("overwrite", "yes", 0);
    ASSERT_EQ(c.vfs()->createObject(nullptr, root.get(), "plain", 0, 0, p.get(), made.put()), 0);
    EXPECT_EQ(qbtest::readFile(c.path("plain")), "");
    // A folder keeps its time when an object is made in it with times of its own.
    KTRef<IKTMetadataFile> dir = c.byPath("dir");
    // Times are in milliseconds: 1200000000000 is 1200000000 seconds on the disk. Making an entry
    // in a directory normally moves the directory's time to now, so the catalogue has to put it
    // back after the create.
    ASSERT_EQ(dir->setModifiedTime(1200000000000), 0);
    KTRef<KTMap> times(KTMap__new(nullptr, 16, 16, nullptr));
    times->setStringAtKey("ctime", "1100000000000", 0);
    times->setStringAtKey("mtime", "1100000000000", 0);
    ASSERT_EQ(c.vfs()->createObject(nullptr, dir.get(), "in", 0, 0, times.get(), made.put()), 0);
    struct stat st {};
    ASSERT_EQ(stat(c.path("dir").c_str(), &st), 0);
    EXPECT_EQ(int64_t(st.st_mtime) * 1000, 1200000000000);
    // Derived names pick their id prefix.
    KTRef<IKTMetadataFile> ts;
    // The internal call accepts a file as parent, which createObject refused above. The name "ts"
    // is turned into the prefix "XXJTS-" before the parent's id, and the file is placed below
    // .xjdata/tn/.
    ASSERT_EQ(c.db->createObjectInt(nullptr, plain.get(), "ts", 0, 0, nullptr, ts.put()), 0);
    EXPECT_EQ(std::string(ts->getID()), "XXJTS-" + std::string(plain->getID()));
    EXPECT_EQ(std::string(Catalogue::record(ts.get())->getPath()).rfind(".xjdata/tn/", 0), 0u);
}

// The modified time a create gives a file is on the file after the create, and stays what
// setModifiedTime makes it: set again with nothing in between, after writes through the record's
// own import stream (which puts the time back after each), and after a change the record has
// seen.
TEST(KTVFSFSDBCreateTest, TheCreatedTimeSetAgainIsOnTheFile) {
    Catalogue c;
    KTRef<IKTMetadataFile> root = c.byId("0");
    // A whole number of seconds, so the comparison does not depend on how finely the file system
    // stores times.
    const int64_t ms = 1100000000000;
    KTRef<KTMap> times(KTMap__new(nullptr, 16, 16, nullptr));
    times->setStringAtKey("ctime", std::to_string(ms).c_str(), 0);
    times->setStringAtKey("mtime", std::to_string(ms).c_str(), 0);
    // Reads the time from the disk and not from the record. The nanoseconds are counted in, so a
    // file left at the time of writing is not taken for a match.
    auto diskMs = [&](const char* name) {
        struct stat st {};
        EXPECT_EQ(stat(c.path(name).c_str(), &st), 0);
        return int64_t(st.st_mtime) * 1000 + st.st_mtim.tv_nsec / 1000000;
    };
    struct Case {
        const char* name;
        const char* between;  // what happens to the file between the create and the set
    } cases[] = {{"nothing.bin", "nothing"}, {"stream.bin", "stream"}, {"seen.bin", "seen"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.between);
        KTRef<IKTMetadataFile> made;
        ASSERT_EQ(c.vfs()->createObject(nullptr, root.get(), k.name, 0, 0, times.get(), made.put()),
                  0);
        EXPECT_EQ(diskMs(k.name), ms);
        if (strcmp(k.between, "stream") == 0) {
            // An import's stream puts the record's time back on the file after each write.
            KTRef<IKTStream> out;
            // The option "purpose=import" is what makes the stream keep the record's time; an
            // ordinary write would leave the file with the time of the write.
            ASSERT_EQ(made->openMetadataFileStream(KTVFS_RES_PRIMARY, KTVFS_OPEN_WRITE_AT,
                                                   out.put(), nullptr, "purpose=import", nullptr),
                      0);
            ASSERT_EQ(out->write("written", 7), 7);
            EXPECT_EQ(diskMs(k.name), ms);
            out->close();
        } else if (strcmp(k.between, "seen") == 0) {
            // The text has 17 characters, the size passed to setFileSize next. The write goes past
            // the catalogue and leaves the current time on the file, while the create had set
            // another.
            qbtest::writeFile(c.path(k.name), "changed elsewhere");
            ASSERT_EQ(made->setFileSize(17), 0);  // takes the file's status again
        }
        // This is the very value the create already used. A shortcut that skips the disk because
        // the time is unchanged would leave the file of the "seen" case with the time of the
        // outside write.
        ASSERT_EQ(made->setModifiedTime(ms), 0);
        EXPECT_EQ(diskMs(k.name), ms);
        EXPECT_EQ(made->getModifiedTime(), ms);
        EXPECT_EQ(made->commitChanges(0), 0);
        EXPECT_EQ(c.column("f_modtime", made->getID()), std::to_string(ms));
    }
}

// Works on real files with relative paths and covers three rules: an existing target is not
// replaced, a path or link that leaves the base folder is refused, and opens follow the folder
// that is in place now.
TEST(KTVFSFSDBOSTest, FileOperationsStayInsideAndNeverReplace) {
    Catalogue c;
    qbtest::writeFile(c.path("a"), "A");
    qbtest::writeFile(c.path("b"), "B");
    qbtest::writeFile(c.path("aXb"), "keep");
    // The plain system rename would silently replace b. Here the call has to fail and leave both
    // files as they were.
    EXPECT_EQ(c.db->osRename("a", "b"), ZR_EEXIST);
    EXPECT_EQ(qbtest::readFile(c.path("b")), "B");
    EXPECT_EQ(c.db->osRename("a", "c"), 0);
    EXPECT_EQ(qbtest::readFile(c.path("c")), "A");
    // '*' is a name character: a missing "a*b" deletes nothing else.
    EXPECT_EQ(c.db->osUnlink("a*b"), ZR_ENOENT);
    EXPECT_EQ(qbtest::readFile(c.path("aXb")), "keep");
    // Makes d and e in one call, so missing parents are created on the way. The same call again is
    // ZR_EEXIST.
    EXPECT_EQ(c.db->osMkdir("d/e", 0777), 0);
    EXPECT_EQ(c.db->osMkdir("d/e", 0777), ZR_EEXIST);
    EXPECT_EQ(c.db->osCopyFile("c", "d/e/c2"), 0);
    EXPECT_EQ(qbtest::readFile(c.path("d/e/c2")), "A");
    EXPECT_EQ(c.db->osTruncate("d/e/c2", 0), 0);
    int64_t times[2] = {1000000000000, 1000000000000};
    EXPECT_EQ(c.db->osUtimes("c", times), 0);
    KTFile_stat_s st;
    ASSERT_EQ(c.db->osStat("c", &st), 0);
    EXPECT_EQ(st.mtime, 1000000000000);
    EXPECT_EQ(c.db->osStat("d/", &st), 0);
    // With true the folder goes together with what is in it, here d/e and the copy c2.
    EXPECT_EQ(c.db->osRmdir("d", true), 0);
    // Nothing reaches a path outside the base folder.
    KTRef<IKTStream> s;
    // Climbing out at the start, an absolute path, and climbing out halfway. These get ZR_EINVAL
    // for the text of the path, while a way out through a link gets ZR_EACCES from the changes
    // below.
    for (const char* bad : {"../out", "/etc/passwd", "x/../../out"}) {
        EXPECT_EQ(c.db->osOpenStream(s.put(), bad, 0x1002, 0666), ZR_EINVAL) << bad;
        EXPECT_EQ(c.db->osMkdir(bad, 0777), ZR_EINVAL) << bad;
        EXPECT_EQ(c.db->osRename("c", bad), ZR_EINVAL) << bad;
        EXPECT_EQ(c.db->osUnlink(bad), ZR_EINVAL) << bad;
        EXPECT_EQ(c.db->osCopyFile("c", bad), ZR_EINVAL) << bad;
    }
    // A link inside the folder that leads out of it is not followed.
    ASSERT_EQ(symlink(c.parent.path().c_str(), c.path("out").c_str()), 0);
    EXPECT_NE(c.db->osOpenStream(s.put(), "out/escaped", 0x1002, 0666), 0);
    EXPECT_NE(c.db->osOpenStream(s.put(), "out/sub/escaped", 0x1002, 0666), 0);
    // Refusing the open is not enough: no folder "sub" may have been made on the far side of the
    // link on the way to the file.
    EXPECT_FALSE(std::filesystem::exists(c.parent / "sub"));
    EXPECT_FALSE(std::filesystem::exists(c.parent / "escaped"));
    // Nor by any change below it.
    EXPECT_EQ(c.db->osMkdir("out/made", 0777), ZR_EACCES);
    // A folder that is there, but only through the link, is outside too: no "there already".
    std::filesystem::create_directories(c.parent / "there");
    EXPECT_EQ(c.db->osMkdir("out", 0777), ZR_EACCES);
    EXPECT_EQ(c.db->osMkdir("out/there", 0777), ZR_EACCES);
    EXPECT_EQ(c.db->osRename("c", "out/moved"), ZR_EACCES);
    qbtest::writeFile(c.parent / "victim", "v");
    EXPECT_EQ(c.db->osUnlink("out/victim"), ZR_EACCES);
    EXPECT_EQ(c.db->osTruncate("out/victim", 0), ZR_EACCES);
    EXPECT_EQ(c.db->osRmdir("out", true), ZR_EACCES);
    // Checked after the unlink, the truncation and the recursive removal, since each of them could
    // have damaged this file through the link.
    EXPECT_EQ(qbtest::readFile(c.parent / "victim"), "v");
    // The shared folder is kept open for the opens below it, yet a folder put in its place is what
    // later opens reach: never the tree that was moved away.
    ASSERT_EQ(c.db->osOpenStream(s.put(), "c", 0x1, 0), 0);
    EXPECT_EQ(cattest::readAllOf(s.get()), "A");
    EXPECT_EQ(c.db->osMkdir("month", 0777), 0);
    // Swaps the tree under the running catalogue: the old one lives on under another name and a
    // new one with a different c takes its place. "A" or "B" then tells which tree an open
    // reached.
    std::filesystem::rename(c.root, c.parent / "moved");
    std::filesystem::create_directories(c.root);
    qbtest::writeFile(c.path("c"), "B");
    // A folder of the tree moved away is made again in the one put in its place.
    EXPECT_EQ(c.db->osMkdir("month", 0777), 0);
    EXPECT_TRUE(std::filesystem::is_directory(c.path("month")));
    ASSERT_EQ(c.db->osOpenStream(s.put(), "c", 0x1, 0), 0);
    EXPECT_EQ(cattest::readAllOf(s.get()), "B");
    std::filesystem::remove_all(c.root);
    // The old tree still exists under its other name at this point, so finding "A" here would mean
    // that the kept folder had been used.
    EXPECT_EQ(c.db->osOpenStream(s.put(), "c", 0x1, 0), ZR_ENOENT);
    std::filesystem::rename(c.parent / "moved", c.root);
    ASSERT_EQ(c.db->osOpenStream(s.put(), "c", 0x1, 0), 0);
    EXPECT_EQ(cattest::readAllOf(s.get()), "A");
    // Has to come after the tree is moved back, because the swap itself used the name "moved" for
    // a while. Now either name would be a trace of the calls refused above.
    EXPECT_FALSE(std::filesystem::exists(c.parent / "made"));
    EXPECT_FALSE(std::filesystem::exists(c.parent / "moved"));
    // The link itself may go.
    EXPECT_EQ(c.db->osUnlink("out"), 0);
    EXPECT_TRUE(std::filesystem::exists(c.parent / "victim"));
}

// ---- The catalogue stream ----

// Plain reads leave their descriptor kept for the next read of the file; a removal, rename or
// truncation through the catalogue, and its shutdown, close what they concern.
TEST(KTVFSFSDBOSTest, KeptDescriptorsGoWithTheirFiles) {
    Catalogue c;
    // Counts the open descriptors of this process through Linux's /proc. The listing needs a
    // descriptor itself, but it does so in each count, so the differences are right.
    auto descriptors = [] {
        int n = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            (void)entry;
            ++n;
        }
        return n;
    };
    std::filesystem::create_directories(c.path("d"));
    for (const char* name : {"a", "b", "t", "d/x", "d/y"}) qbtest::writeFile(c.path(name), name);
    // Opens, reads and closes; whatever stays open after that is the kept descriptor. "-" stands
    // for a failed open, and no file here has that content.
    auto read = [&](const char* name) {
        KTRef<IKTStream> s;
        if (c.db->osOpenStream(s.put(), name, KTSTREAM_O_READ, 0) != 0) return std::string("-");
        std::string text = cattest::readAllOf(s.get());
        s->close();
        return text;
    };
    ASSERT_EQ(read("a"), "a");
    // The baseline already includes the descriptor kept for a. After the four further reads the
    // count is one + 4, and removing a takes it to one + 3.
    const int one = descriptors();
    for (const char* name : {"b", "t", "d/x", "d/y"}) ASSERT_EQ(read(name), name);
    EXPECT_EQ(descriptors(), one + 4);
    EXPECT_EQ(c.db->osUnlink("a"), 0);
    EXPECT_EQ(descriptors(), one + 3);
    EXPECT_EQ(c.db->osRename("b", "c"), 0);
    EXPECT_EQ(descriptors(), one + 2);
    EXPECT_EQ(read("c"), "b");
    // Truncating drops the descriptor of t and the next read keeps a new one. Reading c has added
    // one too, so removing d with its two files goes from one + 3 to one + 1: c and t remain.
    EXPECT_EQ(c.db->osTruncate("t", 0), 0);
    EXPECT_EQ(read("t"), "");
    EXPECT_EQ(c.db->osRmdir("d", true), 0);
    EXPECT_EQ(descriptors(), one + 1);
    // Whether a read is served without an open (the fault seam refuses every one meanwhile).
    auto kept = [&](const char* name) {
        zrfault__set([](void*, int op, int, size_t) { return op == ZRFAULT_FILE_OPEN ? -EIO : 0; },
                     nullptr);
        const bool served = read(name) != "-";
        // The seam holds for the whole process, so it is cleared before the lambda returns;
        // otherwise later opens would fail too.
        zrfault__set(nullptr, nullptr);
        return served;
    };
    EXPECT_TRUE(kept("c"));
    c.db->notifyVFSShutdown();
    // The shutdown has closed the kept descriptors, so both reads would need a new open and can't
    // be served.
    EXPECT_FALSE(kept("c"));
    EXPECT_FALSE(kept("t"));
}

// Follows one file through a write and then a read, and compares the row, the events and the
// queued work after each. The two helpers are emptied first, so that only what the stream causes
// is counted.
TEST(KTVFSFSDBStreamTest, WritesKeepTheRowAndCloseStampsQueuesAndPosts) {
    Catalogue c;
    qbtest::writeFile(c.path("p.jpg"), "");
    KTRef<IKTMetadataFile> photo = c.byPath("p.jpg");
    const std::string id = photo->getID();
    c.events->of(id);
    c.hooks.taken();
    KTRef<IKTStream> s;
    ASSERT_EQ(c.vfs()->openStream(photo.get(), KTVFS_OPEN_WRITE_NEW, s.put()), 0);
    EXPECT_EQ(c.db->countOpenStreams(), 1u);
    ASSERT_EQ(s->write("0123456789", 10), 10);
    // Each write commits: the row follows the growing file.
    EXPECT_EQ(c.column("f_dbsize", id), "10");
    char name[4096];
    KTRef<IKTFileStream> named;
    // The same stream is asked for its file face, which gives the absolute path; the length
    // returned does not count a terminator.
    ASSERT_EQ(named.query(s.get(), KTTYPE_IID_IKTFILESTREAM), 0);
    EXPECT_EQ(named->getFileName(name, sizeof name), int(c.path("p.jpg").size()) + 0);
    EXPECT_EQ(std::string(name), c.path("p.jpg"));
    ASSERT_EQ(s->write("abc", 3), 3);
    EXPECT_EQ(s->close(), 0);
    // A second close also succeeds but must have no effect. The event list below would show a
    // second "8" if it had one.
    EXPECT_EQ(s->close(), 0);
    EXPECT_EQ(c.db->countOpenStreams(), 0u);
    struct stat st {};
    ASSERT_EQ(stat(c.path("p.jpg").c_str(), &st), 0);
    // The row is compared with the disk after the close. The stored time is in whole seconds,
    // written as milliseconds.
    EXPECT_EQ(c.column("f_dbsize", id), std::to_string(st.st_size));
    EXPECT_EQ(c.column("f_modtime", id), std::to_string(int64_t(st.st_mtime) * 1000));
    // Opened, closed once (with its counters), then written.
    EXPECT_EQ(c.events->of(id), (std::vector<std::string>{"4", "8 r0 w13", "2"}));
    std::vector<std::string> tasks = c.hooks.taken();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].substr(0, id.size()), id);
    // A task is the id, one separating character and a number in hex. At least one of the two bits
    // in the mask has to be set.
    EXPECT_NE(strtoul(tasks[0].substr(id.size() + 1).c_str(), nullptr, 16) & 0x10001000u, 0u);

    // A reader never touches the row; its close posts opened and closed only.
    std::string dbmtime = c.column("f_dbmtime", id);
    ASSERT_EQ(c.vfs()->openStream(photo.get(), KTVFS_OPEN_READ, s.put()), 0);
    EXPECT_EQ(readAllOf(s.get()), "0123456789abc");
    s->close();
    EXPECT_EQ(c.column("f_dbmtime", id), dbmtime);
    EXPECT_EQ(c.events->of(id), (std::vector<std::string>{"4", "8 r13 w0"}));
    EXPECT_TRUE(c.hooks.taken().empty());
}

// Writes the same file twice, with and without the import option, then writes a derived file and
// checks that the stamp lands on the row of its owner.
TEST(KTVFSFSDBStreamTest, ImportKeepsTimesAndDerivedFilesStampTheirOwner) {
    Catalogue c;
    qbtest::writeFile(c.path("v.mp4"), "");
    KTRef<IKTMetadataFile> video = c.byPath("v.mp4");
    const std::string id = video->getID();
    const int64_t when = 1300000000000;
    for (const char* options : {"purpose=import", static_cast<const char*>(nullptr)}) {
        // Set anew in each round, so that the second write also begins with the old time and the
        // new one can be told from it.
        ASSERT_EQ(video->setModifiedTime(when), 0);
        KTRef<IKTStream> s;
        ASSERT_EQ(video->openMetadataFileStream(KTVFS_RES_PRIMARY, KTVFS_OPEN_WRITE_NEW, s.put(),
                                                nullptr, options, nullptr),
                  0);
        ASSERT_EQ(s->write("data", 4), 4);
        s->close();
        struct stat st {};
        ASSERT_EQ(stat(c.path("v.mp4").c_str(), &st), 0);
        if (options) {
            EXPECT_EQ(int64_t(st.st_mtime) * 1000, when);
        } else {
            EXPECT_GT(int64_t(st.st_mtime) * 1000, when);
        }
    }
    c.hooks.taken();
    // A streamnail written through the video's resource stamps the video and asks for nothing.
    int64_t before = zrtime__getTimeMs();
    KTRef<IKTStream> st;
    ASSERT_EQ(video->openMetadataFileStream(KTVFS_RES_ST, KTVFS_OPEN_WRITE_NEW, st.put(),
                                            "video/mp4", nullptr, nullptr),
              0);
    ASSERT_EQ(st->write("pv", 2), 2);
    st->close();
    // The stamp is in milliseconds and must lie between the moment before the open and now, which
    // proves that this write set it.
    int64_t stamp = std::stoll(c.column("f_xcstamp", id));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, zrtime__getTimeMs());
    // rfind with position 0 tests for a prefix. No queued task may carry the id of the derived
    // file itself.
    for (const std::string& t : c.hooks.taken()) EXPECT_NE(t.rfind("XXJST-", 0), 0u) << t;
    KTRef<IKTMetadataFile> resource = c.byId("XXJST-" + id);
    ASSERT_TRUE(resource);
}

TEST(KTVFSFSDBStreamTest, FailedWriteIsRememberedAndQueuesNothing) {
    Catalogue c;
    qbtest::writeFile(c.path("p.jpg"), "");
    KTRef<IKTMetadataFile> photo = c.byPath("p.jpg");
    const std::string id = photo->getID();
    c.events->of(id);
    c.hooks.taken();
    KTRef<IKTStream> s;
    ASSERT_EQ(c.vfs()->openStream(photo.get(), KTVFS_OPEN_WRITE_NEW, s.put()), 0);
    // Makes each write to a file fail as if the disk were full. The stream has to report that as
    // ZR_ENOSPC; the close afterwards runs without the fault and returns 0.
    zrfault__set([](void*, int op, int, size_t) { return op == ZRFAULT_FILE_WRITE ? -ENOSPC : 0; },
                 nullptr);
    EXPECT_EQ(s->write("data", 4), ZR_ENOSPC);
    zrfault__set(nullptr, nullptr);
    EXPECT_EQ(s->close(), 0);
    // Closed and counted, but not written: no event 0x02 and no media work.
    EXPECT_EQ(c.events->of(id), (std::vector<std::string>{"4", "8 r0 w0"}));
    EXPECT_TRUE(c.hooks.taken().empty());
    EXPECT_EQ(c.db->countOpenStreams(), 0u);
}

// The reference ends with the id of the target, and opening the link has to give the stream of
// that file. The link itself is only a row, so no file of its name may appear on the disk.
TEST(KTVFSFSDBStreamTest, LinkOpensTheFileItStandsFor) {
    Catalogue c;
    qbtest::writeFile(c.path("t.txt"), "target");
    KTRef<IKTMetadataFile> target = c.byPath("t.txt");
    KTRef<KTMap> properties(KTMap__new(nullptr, 16, 16, nullptr));
    properties->setStringAtKey(
        "reference", ("xxjqb://DEV:elsewhere:" + std::string(target->getID())).c_str(), 0);
    KTRef<IKTMetadataFile> link;
    ASSERT_EQ(c.vfs()->createObject(nullptr, nullptr, "lnk", KTVFS_TYPE_LINK, 0, properties.get(),
                                    link.put()),
              0);
    KTRef<IKTStream> s;
    ASSERT_EQ(c.vfs()->openStream(link.get(), KTVFS_OPEN_READ, s.put()), 0);
    EXPECT_EQ(readAllOf(s.get()), "target");
    s->close();
    EXPECT_FALSE(std::filesystem::exists(c.path("lnk")));
}

// Opens 12 files on four threads and one more on the main thread, closes two in unusual ways, and
// lets the shutdown close the other 11. The events must show each of those exactly once.
TEST(KTVFSFSDBStreamTest, ShutdownForcesOpenStreamsOfEveryThreadClosed) {
    Catalogue c;
    qbtest::writeFile(c.path("a"), "aaa");
    enum { kThreads = 4, kEach = 3 };
    std::vector<KTRef<IKTMetadataFile>> files;
    for (int i = 0; i < kThreads * kEach; ++i) {
        qbtest::writeFile(c.path("f" + std::to_string(i)), "x");
        files.push_back(c.byPath("f" + std::to_string(i)));
    }
    // Opened while nobody listens; the listener comes back before they close.
    c.db->getEventManager()->removeGlobalListener(c.events.get());
    KTRef<IKTStream> a;
    ASSERT_EQ(c.vfs()->openStream(c.byPath("a").get(), KTVFS_OPEN_WRITE_AT, a.put()), 0);
    // Sized before the threads start, so each writes to elements of its own and the vector never
    // grows under them. Thread 1, for example, fills 3 to 5.
    std::vector<KTRef<IKTStream>> streams(files.size());
    std::vector<std::thread> openers;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        openers.emplace_back([&, t] {
            for (int k = t * kEach; k < (t + 1) * kEach; ++k)
                c.vfs()->openStream(files[k].get(), KTVFS_OPEN_READ, streams[k].put());
        });
    }
    for (std::thread& t : openers) t.join();
    for (const KTRef<IKTStream>& s : streams) ASSERT_TRUE(s);
    EXPECT_EQ(c.db->countOpenStreams(), files.size() + 1);
    c.db->getEventManager()->addGlobalListener(c.events.get());
    // Closed on a thread that did not open them, and let go of without a close.
    streams[0]->close();
    // Letting go of the last reference has to count as a close. Of 13 open streams 11 are left,
    // which is files.size() - 1.
    streams[kEach].reset();
    EXPECT_EQ(c.db->countOpenStreams(), files.size() - 1);
    // Throws away the events of the two streams just closed, so that the list below holds only
    // what the shutdown posts.
    c.events->of("");
    EXPECT_EQ(c.db->notifyVFSShutdown(), 0);
    EXPECT_EQ(c.db->countOpenStreams(), 0u);
    // Each stream still open closed once, and only those.
    std::vector<std::string> closed{"8 " + idOf("a") + " r0 w0"};
    // Leaves out 0 and 3, which were closed by hand. That makes ten files, and with "a" eleven
    // expected events.
    for (int i = 1; i < kThreads * kEach; ++i)
        if (i != kEach) closed.push_back("8 " + idOf("f" + std::to_string(i)) + " r0 w0");
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(c.events->all(), closed);
    // Closed already: the user's close does nothing more.
    EXPECT_EQ(a->close(), 0);
    EXPECT_EQ(streams[1]->close(), 0);
    EXPECT_TRUE(c.events->all().empty());
    int rc = 0;
    // After the shutdown a known id is answered with ZR_EBUSY and not as missing, so a caller
    // won't take the file for removed.
    c.byId(idOf("f1"), &rc);
    EXPECT_EQ(rc, ZR_EBUSY);
}

}  // namespace
