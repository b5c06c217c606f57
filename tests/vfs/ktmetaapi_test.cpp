// The file API over a real folder, served by the real HTTP server on loopback and read back by
// the independent reader in all five encodings; copies between two folders checked by diff.
#include "vfs/ktmetaapi.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "core/ktevent.h"
#include "core/ktstr.h"
#include "tests/vfs/ktvfs_folder.h"
#include "tests/vfs/rpc_calls.h"
#include "vfs/ktvfsadapter.h"

namespace {

using rpctest::Args;

// Finds the VFS of a service id among the test's folders.
class TestManager : public KTObjImpl<IKTVFSManager> {
  public:
    // Answers the base object interface alone; a request for another interface id ends in
    // ZR_ENOENT.
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        return ZR_ENOENT;
    }
    // Matches on the service id alone and ignores the other string arguments, so the device ids
    // the copy test passes have no effect on which folder is found. With no match, out is left
    // untouched and the result is ZR_EINVAL.
    int getVFS(IKTVFS** out, const char*, const char*, const char* serviceId) override {
        for (auto& v : vfss) {
            if (strcmp(v->getVFSID(), serviceId) == 0) {
                // The raw pointer handed out carries a reference of its own, separate from the one
                // the vector keeps. Without it, the receiver's release would take away the
                // vector's reference.
                v->upref();
                *out = v.get();
                return 0;
            }
        }
        return ZR_EINVAL;
    }
    // Filled by SetUp with svc1 and svc2, the two ends of the service-to-service copy.
    std::vector<KTRef<IKTVFS>> vfss;
};

// Knows the single command "hello" and echoes it with the service id, which shows that both reach
// the handler. The "cmd" case expects exactly this as "cmd=hello service=svc1".
class CommandHandler : public KTObjImpl<IKTServiceCommandHandler> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        return ZR_ENOENT;
    }
    int handleServiceCommand(const char* serviceId, const char* command, const KTRPCMethod_s*,
                             IKTRPCContext*, IKTRPCEnvelope*, IKTRPCEnvelope* rs) override {
        if (strcmp(command, "hello") != 0) return ZR_EUNSUPP;
        rs->setString("cmd", command);
        rs->setString("service", serviceId);
        return 0;
    }
};

// Gives each test fresh folders and its own running server: root is served as svc1 under /api/,
// and otherRoot is reachable only as a copy target, svc2. Answers are written to files and
// compared as the one-line summaries that rpctest::summarise makes of them, so one expected text
// serves whichever encoding was used.
class MetaApiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Makes f00 to f44, each as many bytes long as its number, so a size tells the file apart:
        // f03 reports length=3 and f05 starts at 5 bytes. These 45 files and the folder sub give
        // the totalcount=46 of the listings.
        for (int i = 0; i < 45; ++i) {
            char name[8];
            snprintf(name, sizeof name, "f%02d", i);
            qbtest::writeFile(root / name, std::string(size_t(i), 'a'));
        }
        // Left out of the default count of 46; it comes first in a listing once showhidden is set.
        qbtest::writeFile(root / ".hidden", "h");
        std::filesystem::create_directories(root / "sub/inner");
        qbtest::writeFile(root / "sub/inner/deep.txt", "deep");
        // Together with the 4 bytes of deep.txt this makes the 70004 bytes that the tree copy must
        // report.
        qbtest::writeFile(root / "sub/top.txt", std::string(70000, 'z'));
        ASSERT_EQ(KTVFSFolder__new(vfs.put(), root.path().c_str(), "svc1"), 0);
        ASSERT_EQ(KTVFSFolder__new(other.put(), otherRoot.path().c_str(), "svc2"), 0);
        // The manager takes references of its own, so the fixture's vfs and other stay usable by
        // the tests beside it.
        manager->vfss.emplace_back(KTRef<IKTVFS>::retain(static_cast<IKTVFS*>(vfs.get())));
        manager->vfss.emplace_back(KTRef<IKTVFS>::retain(static_cast<IKTVFS*>(other.get())));
        ASSERT_EQ(KTProgressTracker__new(tracker.put()), 0);
        // The pool has to exist before the server is created, because its raw pointer is passed in
        // there.
        zrtp__new(&pool, "COPY", 2, -1);
        ASSERT_EQ(KTMetaApiRPC__createServer(rpc.put(), vfs.get(), tracker.get(), handler.get(),
                                             "svc1", manager.get(), pool),
                  0);
        KTRef<IKTHTTPServerHandler> h;
        // The server object is asked for its HTTP face; this is the same object in another role,
        // not a second one.
        ASSERT_EQ(h.query(rpc.get(), KTTYPE_IID_IKTHTTPSERVERHANDLER), 0);
        server = std::make_unique<nettest::Server>(h.get(), "/api/");
        ASSERT_EQ(server->rcListen, 0);
    }
    // The order matters: the HTTP server goes first so that no request can reach the RPC object
    // any more, then the RPC object, and last the pool whose raw pointer it was given.
    void TearDown() override {
        server.reset();
        rpc.reset();
        zrtp__shutdown(pool, 1);
    }
    // Makes one call in each encoding and leaves the answers as files in the answers folder, their
    // names starting with the given name. Nothing is compared here; the test reads the folder
    // afterwards.
    void call(const std::string& name, const std::string& method, const Args& args) {
        rpctest::callFiveWays(server->port, answers.path(), name, "/api/", method, args);
    }
    // Sends the call now; its JSON answer is read with the others by checkAnswers (one run of
    // the independent reader for the whole test).
    void expectJson(const std::string& method, const Args& args, const std::string& expected) {
        const auto forms = rpctest::fiveWays("/api/", method, args);
        // Index 1 is the JSON form, in the order rest, json, soap, xml, pktm.
        nettest::HttpReply r = nettest::httpExchange(server->port, "GET", forms[1].path);
        expectBody(r.body, method, expected);
    }
    void expectBody(const std::string& body, const std::string& label,
                    const std::string& expected) {
        // The position in pending becomes the file name, 000.json for the first answer, and is
        // also the key under which checkAnswers finds the summary again.
        char name[32];
        snprintf(name, sizeof name, "%03zu.json", pending.size());
        qbtest::writeFile(batch / name, body);
        pending.push_back({name, label, expected});
    }
    // Must be called at the end of a test that used expectJson or expectBody, since those only
    // store the answer and nothing else compares it. Clearing pending restarts the numbering at
    // 000, so a later round would overwrite the files of this one.
    void checkAnswers() {
        auto got = rpctest::summarise(batch.path());
        for (auto& [name, method, expected] : pending)
            EXPECT_EQ(got[name], expected) << name << " " << method;
        pending.clear();
    }
    // The JSON answer of one call, through the independent reader.
    std::string jsonCall(const std::string& method, const Args& args) {
        // A folder of its own lets one answer be read at once, without touching the batch still
        // waiting for checkAnswers.
        qbtest::TempDir one("metaapi1");
        const auto forms = rpctest::fiveWays("/api/", method, args);
        nettest::HttpReply r = nettest::httpExchange(server->port, "GET", forms[1].path);
        qbtest::writeFile(one / "a.json", r.body);
        return rpctest::summarise(one.path())["a.json"];
    }

    // The folders are declared before the objects that serve them. Members are destroyed in
    // reverse order, so the folders are removed after the VFS objects have been released.
    qbtest::TempDir root{"metaroot"};
    qbtest::TempDir otherRoot{"metaother"};
    qbtest::TempDir answers{"metaans"};
    qbtest::TempDir batch{"metabatch"};
    // File name in batch, label for the failure message, and expected summary.
    std::vector<std::tuple<std::string, std::string, std::string>> pending;
    KTRef<KTVFSFolder> vfs, other;
    KTRef<TestManager> manager{new TestManager()};
    KTRef<CommandHandler> handler{new CommandHandler()};
    KTRef<KTProgressTracker> tracker;
    // A plain pointer without automatic release: SetUp makes the pool and TearDown shuts it down.
    zrtp_s* pool = nullptr;
    KTRef<IKTRPCServer> rpc;
    std::unique_ptr<nettest::Server> server;
};

// Builds the comma-separated file list of a summary for the half-open range from..to: names(20,
// 23) gives "f20,f21,f22", and an empty range gives an empty string.
std::string names(int from, int to) {
    std::string out;
    char name[8];
    for (int i = from; i < to; ++i) {
        snprintf(name, sizeof name, "f%02d", i);
        out += (out.empty() ? "" : ",") + std::string(name);
    }
    return out;
}

// Each row must yield the same summary in all five encodings. The paging rows show the arithmetic:
// pageoffset counts pages, so page 2 of 10 entries is f20 to f29, while offset counts entries, so
// offset 44 of 46 leaves only f44 and sub although maxcount is 5. omitcount drops totalcount from
// the answer, and maxcount 0 returns the totals without a file list.
TEST_F(MetaApiTest, EveryMethodAnswersInFiveEncodings) {
    struct Case {
        const char* name;
        const char* method;
        Args args;
        std::string expected;
    } cases[] = {
        {"version", "getVersion", {}, "builddate#20 version=WIN32 RARAZUV - 4.5.5.26"},
        {"list",
         "listFiles",
         {},
         "count=32 files=" + names(0, 32) + " maxcount=32 pageoffset=0 totalcount=46"},
        {"page",
         "listFiles",
         {{"pageoffset", "2"}, {"maxcount", "10"}},
         "count=10 files=" + names(20, 30) + " maxcount=10 pageoffset=2 totalcount=46"},
        {"offset",
         "listFiles",
         {{"offset", "44"}, {"maxcount", "5"}, {"omitcount", "1"}},
         "count=2 files=f44,sub maxcount=5 offset=44"},
        {"zero", "listFiles", {{"maxcount", "0"}}, "maxcount=0 pageoffset=0 totalcount=46"},
        {"hidden",
         "listFiles",
         {{"maxcount", "1"}, {"showhidden", "1"}, {"omitcount", "1"}},
         "count=1 files=.hidden maxcount=1 pageoffset=0"},
        {"subdir",
         "listFiles",
         {{"parentid", "sub"}},
         "count=2 files=inner,top.txt maxcount=32 "
         "pageoffset=0 totalcount=2"},
        {"noparent", "listFiles", {{"parentid", "nosuch"}}, "fault=500"},
        {"getid", "getFile", {{"fileid", "sub/top.txt"}}, "file=top.txt"},
        {"getname",
         "getFile",
         {{"parentid", "sub"}, {"filename", "inner/deep.txt"}},
         "file=deep.txt"},
        {"getpath",
         "getFile",
         {{"fileid", "sub/inner/deep.txt"}, {"includepath", "1"}},
         "file=deep.txt path=inner,sub"},
        {"getpath1",
         "getFile",
         {{"fileid", "sub/inner"}, {"includepath", "1"}},
         "file=inner path=sub"},
        {"getnone", "getFile", {{"fileid", "nosuch"}}, "fault=804"},
        {"getnamenone", "getFile", {{"filename", "nosuch"}}, "fault=809"},
        {"getclimb", "getFile", {{"filename", "../etc/passwd"}}, "fault=809"},
        {"getnoargs", "getFile", {}, "fault=600"},
        {"statfs", "statFS", {}, ""},  // checked by keys below
        {"mkbad", "createFile", {{"filename", "../escape"}}, "fault=822"},
        {"mkhidden", "createFile", {{"filename", ".xjdata"}, {"type", "1"}}, "fault=822"},
        {"mknoname", "createFile", {}, "fault=600"},
        {"mkexists", "createFile", {{"filename", "f01"}}, "fault=808"},
        {"linkbad",
         "createLink",
         {{"deviceid", "D1"}, {"serviceid", "S1"}, {"filename", "l"}, {"reference", "qb://D1:XX"}},
         "fault=600"},
        {"upnone", "uploadProgress", {{"fileid", "f03"}}, "length=3 offset=3"},
        {"stream", "getStreamURL", {{"valtoken", "t"}}, "fault=602"},
        {"receipt", "getReceiptInfo", {{"valtoken", "t"}}, "fault=602"},
        {"cmd", "sendServiceCommand", {{"cmd", "hello"}}, "cmd=hello service=svc1"},
        {"cmdnone", "sendServiceCommand", {}, "fault=600"},
        {"search", "searchFiles", {{"searchcrit", "x"}}, "fault=602"},
        {"rmroot", "removeFile", {{"fileid", "0"}}, "fault=606"},
        {"rmnoid", "removeFile", {}, "fault=606"},
        {"mvnone", "moveFile", {{"fileid", "nosuch"}}, "fault=804"},
        {"mvbadparent", "moveFile", {{"fileid", "f02"}, {"parentid", "nosuch"}}, "fault=804"},
        {"updnoid", "updateFile", {}, "fault=606"},
        {"progress",
         "transferProgress",
         {{"valtoken", "t"}, {"progressid", "unknown"}},
         "copiedsize=0 done=0 error=0 filecount=0 fileindex=0 length=0 name= offset=0 "
         "totalsize=0"},
        {"cancel", "cancelOperation", {{"valtoken", "t"}, {"opid", "unknown"}}, ""},
        {"copynoargs", "copyFile", {{"valtoken", "t"}}, "fault=600"},
    };
    // All calls are made before any answer is read, so the reader runs once over the whole folder.
    // The rows share one server and folder, so a row that changed the folder would alter the
    // counts of others.
    for (const Case& c : cases) call(c.name, c.method, c.args);
    auto got = rpctest::summarise(answers.path());
    for (const Case& c : cases) {
        for (const char* enc : {"rest", "json", "soap", "xml", "pktm"}) {
            // Has to match the name that callFiveWays gave the file: case name, underscore,
            // encoding, and the ending that belongs to the encoding.
            const std::string file = std::string(c.name) + "_" + enc + "." + rpctest::kindOf(enc);
            // The numbers depend on the file system the test runs on, so only the presence of the
            // keys is checked, with namelen=255 as the one fixed value. The empty expected text of
            // this row is not compared.
            if (strcmp(c.name, "statfs") == 0) {
                for (const char* key :
                     {"bsize=", "namelen=255", "blocks=", "bfree=", "files=", "ffree=", "flags="})
                    EXPECT_NE(got[file].find(key), std::string::npos) << file << " " << got[file];
            } else {
                EXPECT_EQ(got[file], c.expected) << file;
            }
        }
    }
    // Nothing was made by the refused creations.
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/../escape"));
}

// The steps build on each other: the folder made first receives n.txt and later the moved f06, and
// is then removed with both inside. Each call is sent at once, so the disk can be inspected right
// after it, while the answer texts are compared together at the end.
TEST_F(MetaApiTest, CreateUpdateMoveRemoveChangeTheFolder) {
    expectJson("createFile", {{"filename", "dir"}, {"type", "1"}}, "file=dir");
    EXPECT_TRUE(std::filesystem::is_directory(root / "dir"));
    expectJson("createFile", {{"filename", "n.txt"}, {"parentid", "dir"}}, "file=n.txt");
    EXPECT_TRUE(std::filesystem::is_regular_file(root / "dir/n.txt"));
    // Growing beyond the free space is refused and leaves the size.
    expectJson("updateFile", {{"fileid", "f05"}, {"fsize", "0x7fffffffffffff"}}, "fault=817");
    EXPECT_EQ(std::filesystem::file_size(root / "f05"), 5u);
    // Shrinking needs no free space and is allowed: f05 goes from 5 bytes to 2.
    expectJson("updateFile", {{"fileid", "f05"}, {"fsize", "2"}}, "");
    EXPECT_EQ(std::filesystem::file_size(root / "f05"), 2u);
    // A rename into the folder made above.
    expectJson("moveFile", {{"fileid", "f06"}, {"parentid", "dir"}, {"filename", "m"}}, "file=m");
    EXPECT_TRUE(std::filesystem::exists(root / "dir/m"));
    EXPECT_FALSE(std::filesystem::exists(root / "f06"));
    // A new name that climbs out of the folder gets the same fault 822 as in createFile.
    expectJson("moveFile", {{"fileid", "f07"}, {"filename", "../out"}}, "fault=822");
    // The folder still holds n.txt and m, so removal without recurse is refused and must leave it
    // in place.
    expectJson("removeFile", {{"fileid", "dir"}}, "fault=814");
    EXPECT_TRUE(std::filesystem::exists(root / "dir"));
    expectJson("removeFile", {{"fileid", "dir"}, {"recurse", "1"}}, "");
    EXPECT_FALSE(std::filesystem::exists(root / "dir"));
    checkAnswers();
}

// Shows how the properties text is split. A name runs up to the next "=", so in "a=1;b;c=3" the
// second name is "b;c", with the value 3. A last item without "=", as in "a=1;b", becomes a name
// with an empty value. Text in the form of a JSON object is read as such.
TEST_F(MetaApiTest, UpdatePropertiesAsItemsAndJson) {
    struct Case {
        const char* text;
        std::vector<std::pair<const char*, const char*>> expected;
    } cases[] = {
        {"a=1;b=;c=3", {{"a", "1"}, {"b", ""}, {"c", "3"}}},
        {"a=1;b", {{"a", "1"}, {"b", ""}}},
        {"a=1;b;c=3", {{"a", "1"}, {"b;c", "3"}}},
        {"{\"title\":\"T\",\"k\":\"v\"}", {{"title", "T"}, {"k", "v"}}},
    };
    for (const Case& c : cases) {
        expectJson("updateFile", {{"fileid", "f08"}, {"properties", c.text}}, "");
        // The values are read back from the VFS itself, not through a second call, so the test
        // sees what was stored and not just what an answer claims.
        KTRef<IKTMetadataFile> file;
        ASSERT_EQ(vfs->getFileByID(nullptr, "f08", 0, file.put()), 0);
        for (auto& [name, value] : c.expected) {
            // KTTYPE_ANY accepts the value in whatever type it is kept; getProperty then sets tag
            // to the actual type, which decides how v must be read.
            unsigned tag = KTTYPE_ANY;
            void* v = nullptr;
            ASSERT_EQ(file->getProperty(name, &tag, &v), 0) << c.text << " " << name;
            if (tag == KTTYPE_STRING) {
                EXPECT_STREQ(static_cast<const char*>(v), value) << c.text << " " << name;
            } else {
                // An object value comes with a reference, which held takes over and drops at the
                // end of the block. The text is then reached through its string interface.
                KTRef<IKTObj> held(static_cast<IKTObj*>(v));
                KTRef<IKTStr> str;
                ASSERT_EQ(str.query(held.get(), KTTYPE_IID_IKTSTR), 0);
                EXPECT_STREQ(str->getString(), value) << c.text << " " << name;
            }
        }
    }
    checkAnswers();
}

// Polls the copy until it reports done (bounded by the copy's own work, not by a clock); the
// raw JSON is only searched for the flag, the final answer goes through the reader.
std::string waitDone(const std::string& progressId,
                     const std::function<std::string(const std::string&, const Args&)>& raw,
                     const std::function<std::string(const std::string&, const Args&)>& read) {
    const Args args = {{"valtoken", "t"}, {"progressid", progressId}};
    // At most 2000 polls with 5 ms between them, so about ten seconds of sleeping before giving
    // up.
    for (int i = 0; i < 2000; ++i) {
        std::string body = raw("transferProgress", args);
        // With the spaces gone, one search text matches the flag however the JSON is spaced.
        body.erase(std::remove(body.begin(), body.end(), ' '), body.end());
        if (body.find("\"done\":\"1\"") != std::string::npos) return read("transferProgress", args);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // This text contains none of the fields the callers search for, so a copy that hangs fails
    // their checks and shows up in the message.
    return "never done";
}

// copyFile answers with a progress id while the copy may still be running, so the outcome,
// including a refusal, is learned only by polling transferProgress with that id.
TEST_F(MetaApiTest, CopyTreeBetweenServicesAndRefuseSelfCopy) {
    auto callJson = [this](const std::string& m, const Args& a) { return jsonCall(m, a); };
    auto raw = [this](const std::string& m, const Args& a) {
        const auto forms = rpctest::fiveWays("/api/", m, a);
        return nettest::httpExchange(server->port, "GET", forms[1].path).body;
    };
    // The progress id is read from the JSON answer directly.
    auto start = [this](const Args& args) {
        const auto forms = rpctest::fiveWays("/api/", "copyFile", args);
        nettest::HttpReply r = nettest::httpExchange(server->port, "GET", forms[1].path);
        const size_t at = r.body.find("\"progressid\"");
        // The returned text carries the whole answer, so the length check that follows fails with
        // the server's reply in its message.
        if (at == std::string::npos) return std::string("none: ") + r.body;
        // Finds the colon after the key, then the quote that opens the value; the value ends at
        // the next quote. This is enough because the id holds no quotes or escapes.
        const size_t open = r.body.find('"', r.body.find(':', at));
        return r.body.substr(open + 1, r.body.find('"', open + 1) - open - 1);
    };
    // Both copies share these arguments. The device is the same at both ends, so the service ids
    // alone tell the folders apart.
    Args base = {{"valtoken", "t"}, {"deviceid", "D"}, {"serviceid", "svc1"}, {"dstdeviceid", "D"}};
    Args tree = base;
    // The file id "0" stands for the root of a service, so the tree arrives as sub directly under
    // otherRoot.
    tree.insert(tree.end(), {{"fileid", "sub"}, {"dstserviceid", "svc2"}, {"dstfileid", "0"}});
    const std::string id = start(tree);
    // Sixteen bytes in Base64 take 22 characters and two padding signs, 24 in all.
    ASSERT_EQ(id.size(), 24u) << id;
    EXPECT_EQ(id.substr(22), "==");
    const std::string done = waitDone(id, raw, callJson);
    EXPECT_NE(done.find("error=0"), std::string::npos) << done;
    // Only files are counted, top.txt and inner/deep.txt, not the folders sub and inner.
    EXPECT_NE(done.find("filecount=2"), std::string::npos) << done;
    EXPECT_NE(done.find("fileindex=2"), std::string::npos) << done;
    EXPECT_NE(done.find("totalsize=70004"), std::string::npos) << done;
    int status = 0;
    // An exit status of 0 means both trees have the same names and contents; the error output is
    // merged in so that a failure message shows it too.
    std::string diff =
        nettest::run("diff -r " + root.path() + "/sub " + otherRoot.path() + "/sub 2>&1", &status);
    EXPECT_EQ(status, 0) << diff;

    // Into its own subfolder, within one service: refused, nothing made.
    Args self = base;
    self.insert(self.end(),
                {{"fileid", "sub"}, {"dstserviceid", "svc1"}, {"dstfileid", "sub/inner"}});
    // Even a copy that will be refused gets a progress id; the refusal appears later as error=-6
    // in its progress.
    const std::string selfId = start(self);
    ASSERT_EQ(selfId.size(), 24u) << selfId;
    const std::string refused = waitDone(selfId, raw, callJson);
    EXPECT_NE(refused.find("error=-6"), std::string::npos) << refused;
    EXPECT_FALSE(std::filesystem::exists(root / "sub/inner/sub"));
}

// Passes the time in milliseconds to the manager, so expiry can be tested without waiting.
TEST(KTFileCopyTracker, DeltasExpiryAndFaces) {
    KTRef<KTFileCopyTrackerManager> manager;
    ASSERT_EQ(KTFileCopyTrackerManager__create(manager.put()), 0);
    KTRef<IKTFileCopyTracker> a;
    ASSERT_EQ(manager->TEST_getTrackerAt(a.put(), "p1", 1000), 0);
    // The copied size adds up increments. file-a brings 100; the change of name to file-b starts a
    // new count and adds 50, giving 150. The next report of 80 for the same file adds only the 30
    // that are new, giving 180. A total of -1 leaves the known 500 in place.
    a->setProgressStatus("file-a", 100, 1000);
    a->setProgressStatus("file-b", 50, 500);
    EXPECT_EQ(a->getCopiedSize(), 150);
    a->setProgressStatus("file-b", 80, -1);
    EXPECT_EQ(a->getCopiedSize(), 180);
    int64_t done = 0, total = 0;
    // The name passed in makes no difference: the answer is the state of the file reported last,
    // 80 of 500.
    a->getProgressStatus("ignored", &done, &total);
    EXPECT_EQ(done, 80);
    EXPECT_EQ(total, 500);
    // Used 179 s ago: kept; more than 180 s: a new, empty tracker.
    KTRef<IKTFileCopyTracker> again;
    ASSERT_EQ(manager->TEST_getTrackerAt(again.put(), "p1", 1000 + 179000), 0);
    EXPECT_EQ(again.get(), a.get());
    KTRef<IKTFileCopyTracker> other;
    // This lookup and the next are both 180001 ms after the last use of p1, one millisecond past
    // the limit. The first asks for another id in between.
    ASSERT_EQ(manager->TEST_getTrackerAt(other.put(), "p2", 1000 + 179000 + 180001), 0);
    KTRef<IKTFileCopyTracker> fresh;
    ASSERT_EQ(manager->TEST_getTrackerAt(fresh.put(), "p1", 1000 + 179000 + 180001), 0);
    // Comparing addresses is valid because a still holds the old tracker, so its memory cannot
    // have been reused for the new one.
    EXPECT_NE(fresh.get(), a.get());
    EXPECT_EQ(fresh->getCopiedSize(), 0);
    void* face = nullptr;
    EXPECT_EQ(a->getifc(KTTYPE_IID_IKTOBJ, &face), 0);
    EXPECT_EQ(face, static_cast<void*>(a.get()));
    // The successful getifc above added a reference, which has to be given back by hand because
    // face is a plain pointer.
    a->dnref();
    EXPECT_EQ(a->getifc(0x10000999u, &face), ZR_EUNSUPP);
}

}  // namespace

namespace {

// Cancels the copy when the destination creates the named file.
class CancelOnCreate : public KTObjImpl<IKTVFSEventListenerExt> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        return ZR_ENOENT;
    }
    // The file id is tested for null before it is made into a string. A match on part of the id is
    // enough, so "c.bin" also matches "t/c.bin".
    void notifyVFSEvent(const KTVFSEventRecord* record) override {
        if ((record->mask & KTVFSEVENT_CREATED) && record->fileId &&
            std::string(record->fileId).find(name) != std::string::npos)
            canceller->setCancelled(1);
    }
    std::string name;
    // Not owned: the object behind it, here the tracker, must outlive the last event.
    IKTVFSOpCanceller* canceller = nullptr;
};

// Four files of 300000 bytes are copied and the cancel comes when c.bin is created. Files finished
// before that stay whole, the one in progress ends short, and d.bin after it is not started.
TEST(KTVFS2Copy, CancelStopsTheTreeAndKeepsEarlierFiles) {
    qbtest::TempDir from("cpfrom"), to("cpto");
    std::filesystem::create_directories(from / "t");
    // Each file is filled with the first letter of its name, so a mix-up of contents would show.
    for (const char* n : {"a.bin", "b.bin", "c.bin", "d.bin"})
        qbtest::writeFile(from / (std::string("t/") + n), std::string(300000, n[0]));
    KTRef<KTVFSFolder> source, destination;
    ASSERT_EQ(KTVFSFolder__new(source.put(), from.path().c_str(), "s"), 0);
    ASSERT_EQ(KTVFSFolder__new(destination.put(), to.path().c_str(), "d"), 0);
    KTRef<KTFileCopyTracker> tracker;
    ASSERT_EQ(KTFileCopyTracker__create(tracker.put()), 0);
    KTRef<CancelOnCreate> listener(new CancelOnCreate());
    listener->name = "c.bin";
    // The same tracker object receives the progress and carries the cancel flag, so setting it
    // through this interface reaches the running copy.
    listener->canceller = static_cast<IKTVFSOpCanceller*>(tracker.get());
    KTRef<IKTVFSEventManager> events;
    ASSERT_EQ(destination->getEventManager(events.put()), 0);
    auto* ext = static_cast<IKTVFSEventManagerExt*>(events.get());
    // Has to be registered before the copy starts, or the creation of c.bin would go unseen and
    // the copy would run to its end.
    ext->addGlobalListener(listener.get());

    KTRef<KTVFSBaseRevAdapter> sourceVFS, destinationVFS;
    KTRef<KTVFSBaseFileRevAdapter> tree, root;
    KTRef<IKTMetadataFile> oldTree, oldRoot;
    ASSERT_EQ(source->getFileByID(nullptr, "t", 0, oldTree.put()), 0);
    ASSERT_EQ(destination->getFileByID(nullptr, "0", 0, oldRoot.put()), 0);
    // KTVFS2Copy works on the adapter types, so both folders and both file objects are wrapped
    // first.
    ASSERT_EQ(KTVFSBaseRevAdapter__new(sourceVFS.put(), nullptr, source.get()), 0);
    ASSERT_EQ(KTVFSBaseRevAdapter__new(destinationVFS.put(), nullptr, destination.get()), 0);
    ASSERT_EQ(KTVFSBaseFileRevAdapter__new(tree.put(), source.get(), oldTree.get()), 0);
    ASSERT_EQ(KTVFSBaseFileRevAdapter__new(root.put(), destination.get(), oldRoot.get()), 0);
    KTRef<KTVFS2Copy> copy;
    ASSERT_EQ(KTVFS2Copy__create(copy.put(), tracker.get()), 0);
    // Cancelled midway through a file's bytes: that file ends short, the walk stops.
    EXPECT_EQ(copy->startCopy(nullptr, nullptr, sourceVFS.get(), tree.get(), destinationVFS.get(),
                              root.get()),
              ZR_ENOCONN);
    // A cancelled copy also counts as done, so a caller polling for the end stops; the reason is
    // in the error.
    EXPECT_TRUE(tracker->isDone());
    EXPECT_EQ(tracker->getError(), ZR_ENOCONN);
    // All four files are in the count although the copy stopped at the third.
    EXPECT_EQ(tracker->getFileCount(), 4);
    EXPECT_EQ(qbtest::readFile(to / "t/a.bin"), std::string(300000, 'a'));
    EXPECT_EQ(qbtest::readFile(to / "t/b.bin"), std::string(300000, 'b'));
    EXPECT_LT(std::filesystem::file_size(to / "t/c.bin"), 300000u);
    EXPECT_FALSE(std::filesystem::exists(to / "t/d.bin"));
    // Taken out while the listener is still alive, so the event manager is not left with one that
    // has been destroyed.
    ext->removeGlobalListener(listener.get());
}

// A validator that knows the owner's token and one other user's.
int validateToken(const char* token, void*) {
    // A missing token and an unknown one get the same negative result.
    if (!token) return -17;
    if (strcmp(token, "owner-token") == 0) return KTMETAAPI_TOKEN_OWNER;
    if (strcmp(token, "user-token") == 0) return KTMETAAPI_TOKEN_USER;
    return -17;
}

// Puts a second RPC server with a token check in front of the same folder and calls it from an
// address outside loopback. The listings and lookups then show what each kind of caller may see
// once f01 is marked private.
TEST_F(MetaApiTest, RemotePeersNeedAValtokenAndPrivateFilesStayTheOwners) {
    const std::string address = qbtest::outsideAddress();
    if (address.empty()) GTEST_SKIP() << "no address outside loopback to call from";
    KTMetaApiRPCSettings settings;
    settings.validateValtoken = validateToken;
    KTRef<IKTRPCServer> guarded;
    // Without tracker, command handler, manager or pool: listing and looking up files need none of
    // them.
    ASSERT_EQ(KTMetaApiRPC__createServer(guarded.put(), vfs.get(), nullptr, nullptr, "svc1",
                                         nullptr, nullptr, settings),
              0);
    KTRef<IKTHTTPServerHandler> h;
    ASSERT_EQ(h.query(guarded.get(), KTTYPE_IID_IKTHTTPSERVERHANDLER), 0);
    // The running HTTP server takes the second handler beside /api/, told apart by the path
    // prefix.
    ASSERT_EQ(server->http->registerHandler("/guarded/", h.get()), 0);
    zrsockaddr_s a{};
    int n = ZRSOCKADDR_LEN;
    // Port 0 lets the system choose a free port.
    ASSERT_EQ(zrsocket_strtoaddr((address + ":0").c_str(), &a, &n), 0);
    ASSERT_EQ(server->tcp->addListener(&a, n, 16), 0);
    // Read only after addListener, which puts the bound address into a. The first two bytes are
    // the port, high byte first: 0x1f and 0x90 give 8080.
    const int port = (a.data[0] << 8) | a.data[1];
    // The owner marks a file private.
    {
        KTRef<IKTMetadataFile> file;
        ASSERT_EQ(vfs->getFileByID(nullptr, "f01", 0, file.put()), 0);
        file->setProperty("private", "1");
    }
    // Calls from the outside address: the peer is that address, not loopback.
    auto call = [&](const std::string& query, const std::string& token) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        // Binding the client end to the outside address fixes the peer address the server sees;
        // the port stays 0, so the system picks one.
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        sockaddr_in to = local;
        to.sin_port = htons(uint16_t(port));
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        // The close header makes the server end the connection after its answer, which is how the
        // read knows it is complete. An empty token leaves the header line out altogether, a
        // different case from a token that is not known.
        std::string request = "GET /guarded/json/" + query +
                              " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                              (token.empty() ? "" : "X-XJVALTOKEN: " + token + "\r\n") + "\r\n";
        nettest::sendAll(fd, request);
        std::string raw = nettest::readAll(fd, 5000);
        close(fd);
        // The body starts behind the blank line, four characters after the start of its mark.
        return raw.substr(raw.find("\r\n\r\n") + 4);
    };
    // No token and an unknown token are refused with the same fault.
    expectBody(call("listFiles?maxcount=2", ""), "guarded", "fault=606");
    expectBody(call("listFiles?maxcount=2", "forged"), "guarded", "fault=606");
    expectBody(call("listFiles?maxcount=2&omitcount=1", "owner-token"), "guarded",
               "count=2 files=f00,f01 maxcount=2 pageoffset=0");
    // The private file is skipped before the page is filled, so the user still gets two entries,
    // f00 and f02, and no gap that hints at f01.
    expectBody(call("listFiles?maxcount=2&omitcount=1", "user-token"), "guarded",
               "count=2 files=f00,f02 maxcount=2 pageoffset=0");
    // The same fault as for a file id that does not exist, so the answer does not tell that f01 is
    // there.
    expectBody(call("getFile?fileid=f01", "user-token"), "guarded", "fault=804");
    expectBody(call("getFile?fileid=f01", "owner-token"), "guarded", "file=f01");
    checkAnswers();
    // The handler and its RPC server are local to this test while the HTTP server lives on until
    // TearDown, so the registration has to end here.
    server->http->unregisterHandler("/guarded/", h.get());
}

}  // namespace

namespace {

// A VFS that only answers statistics, with the numbers the test sets.
class StatOnlyVFS : public KTVFSGeneric {
  public:
    const char* getVFSID() override { return "svc-full"; }
    int lookupPath(KTVFSContext*, unsigned, char*, unsigned) override { return ZR_ENOTIMPL; }
    int getFileByID(const char*, const char*, unsigned, IKTMetadataFile**) override {
        return ZR_ENOENT;
    }
    int createObject(const char*, IKTMetadataFile*, const char*, int, unsigned, IKTMap*,
                     IKTMetadataFile**) override {
        return ZR_ENOTIMPL;
    }
    int copyObject(const char*, IKTMetadataFile*, IKTMetadataFile*, const char*, unsigned,
                   IKTVFSProgressTracker*, IKTMetadataFile**) override {
        return ZR_ENOTIMPL;
    }
    int moveObject(const char*, IKTMetadataFile*, IKTMetadataFile*, const char*, unsigned,
                   IKTVFSProgressTracker*, IKTMetadataFile**) override {
        return ZR_ENOTIMPL;
    }
    int openStream(IKTMetadataFile*, unsigned, IKTStream**) override { return ZR_ENOTIMPL; }
    // Clears the whole structure first, so fields not set here read as zero; the fill level is
    // then decided by blocks and bfree alone.
    int statFS(KTVFSStatFS* out) override {
        *out = KTVFSStatFS{};
        out->bsize = 4096;
        out->blocks = blocks;
        out->bfree = bfree;
        return 0;
    }
    uint64_t blocks = 0, bfree = 0;
};

// Records the text value of each event it receives, here the id of the service whose disk is full.
// A value without a string interface is passed over, and the event is still reported as handled.
class DiskFullSink : public KTObjImpl<IKTEventSink> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        return ZR_ENOENT;
    }
    int onEvent(unsigned, IKTStr*, IKTObj* value, IKTObj*) override {
        KTRef<IKTStr> text;
        if (text.query(value, KTTYPE_IID_IKTSTR) == 0) ids.push_back(text->getString());
        return 0;
    }
    std::vector<std::string> ids;
};

TEST(KTMetaApiRPC, StatFSPostsDiskFullAboveNinetyPercent) {
    KTEvent__init();
    // Static, so the domain object outlives the subscription made with its address.
    static KTStrStatic domain("ktcore.disk.full");
    KTRef<DiskFullSink> sink(new DiskFullSink());
    // KTEVENT_SYNC runs the sink while the event is being posted, so ids is complete when the HTTP
    // answer arrives and the test needs no wait.
    ASSERT_EQ(KTEvent__subscribe(&domain, sink.get(), KTEVENT_SYNC), 0);
    KTRef<StatOnlyVFS> vfs(new StatOnlyVFS());
    KTRef<IKTRPCServer> rpc;
    ASSERT_EQ(KTMetaApiRPC__createServer(rpc.put(), vfs.get(), nullptr, nullptr, "svc-full",
                                         nullptr, nullptr),
              0);
    KTRef<IKTHTTPServerHandler> h;
    ASSERT_EQ(h.query(rpc.get(), KTTYPE_IID_IKTHTTPSERVERHANDLER), 0);
    nettest::Server server(h.get(), "/api/");
    // With 50 of 1000 blocks free, 95 percent are used and one event is posted. With 100 free it
    // is exactly 90 percent, which is not above the limit. A file system with 0 blocks has no fill
    // level and posts nothing; a completely full one posts once.
    struct Case {
        uint64_t blocks, bfree;
        size_t posts;
    } cases[] = {{1000, 50, 1}, {1000, 100, 0}, {0, 0, 0}, {1000, 0, 1}};
    for (const Case& c : cases) {
        vfs->blocks = c.blocks;
        vfs->bfree = c.bfree;
        // Emptied for each case, so the count belongs to one request.
        sink->ids.clear();
        auto r = nettest::httpExchange(server.port, "GET", "/api/json/statFS");
        EXPECT_EQ(r.status, 200) << c.blocks << "/" << c.bfree;
        EXPECT_EQ(sink->ids.size(), c.posts) << c.blocks << "/" << c.bfree;
        if (!sink->ids.empty()) {
            EXPECT_EQ(sink->ids[0], "svc-full");
        }
    }
    // The subscription ends before the sink is released at the end of the test.
    KTEvent__unsubscribe(&domain, sink.get());
}

}  // namespace

namespace {

// Copies a chain of 40 nested folders to show the depth limit, then uses the same copy object for
// a copy into the tree's own subfolder.
TEST(KTVFSCopy, DeepTreeStopsBelowLevel32AndSelfCopyIsRefused) {
    qbtest::TempDir from("ocfrom"), to("octo");
    std::string deep = "top";
    for (int level = 1; level <= 40; ++level) deep += "/d";
    std::filesystem::create_directories(from / deep);
    qbtest::writeFile(from / "top/f.txt", "level one");
    KTRef<KTVFSFolder> source, destination;
    ASSERT_EQ(KTVFSFolder__new(source.put(), from.path().c_str(), "s"), 0);
    ASSERT_EQ(KTVFSFolder__new(destination.put(), to.path().c_str(), "d"), 0);
    KTRef<IKTMetadataFile> top, root;
    ASSERT_EQ(source->getFileByID(nullptr, "top", 0, top.put()), 0);
    ASSERT_EQ(destination->getFileByID(nullptr, "0", 0, root.put()), 0);
    KTRef<KTFileCopyTracker> tracker;
    ASSERT_EQ(KTFileCopyTracker__create(tracker.put()), 0);
    KTRef<KTVFSCopy> copy;
    ASSERT_EQ(KTVFSCopy__create(copy.put(), tracker.get()), 0);
    // The result is 0 although the chain is cut off: reaching the depth limit ends the descent but
    // is not an error.
    EXPECT_EQ(copy->copyObject(nullptr, source.get(), top.get(), destination.get(), root.get()), 0);
    EXPECT_EQ(qbtest::readFile(to / "top/f.txt"), "level one");
    // "top" is level 0: its folders down to level 32 are copied, none below.
    std::string kept = "top";
    for (int level = 1; level <= 32; ++level) kept += "/d";
    EXPECT_TRUE(std::filesystem::is_directory(to / kept));
    EXPECT_FALSE(std::filesystem::exists(to / (kept + "/d")));
    EXPECT_TRUE(tracker->isDone());
    // Into a folder below itself, within one VFS: refused before anything is made.
    KTRef<IKTMetadataFile> below;
    // The target is two levels below the folder being copied and belongs to the same VFS object,
    // so source and destination can be recognised as one tree.
    ASSERT_EQ(source->getFileByID(nullptr, "top/d/d", 0, below.put()), 0);
    EXPECT_EQ(copy->copyObject(nullptr, source.get(), top.get(), source.get(), below.get()),
              ZR_EINVAL);
    EXPECT_FALSE(std::filesystem::exists(from / "top/d/d/top"));
}

}  // namespace

namespace {

// The one path check of the file API and the diagnostics pages: names only, no climb, never the
// catalogue's own files, whichever separator the peer uses.
TEST(KTMetaApiRPC, PathCheckTable) {
    // Names are checked one by one between separators. Empty names, as in "a//b/" or an empty
    // path, are accepted; "." and ".." are refused, but "..." is an ordinary name. The control
    // characters 0x01 and 0x7f make a path invalid, and so does a null pointer. Other names with a
    // leading dot, such as ".hidden", pass.
    struct {
        const char* path;
        int valid;
    } cases[] = {
        {"a", 1},      {"a/b.txt", 1},     {"a\\b.txt", 1}, {"a//b/", 1},
        {"", 1},       {"..", 0},          {"a/../b", 0},   {"a\\..\\..\\etc", 0},
        {"./a", 0},    {".xjdata/1/x", 0}, {"a/.XJID", 0},  {"a/b\x01/c", 0},
        {"a/\x7f", 0}, {"...", 1},         {".hidden", 1},  {nullptr, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KTMetaApiRPC__isValidPath(c.path), c.valid) << (c.path ? c.path : "(null)");
}

}  // namespace
