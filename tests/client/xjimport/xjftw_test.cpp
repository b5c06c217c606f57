// The tree walks: xjrpcftw against the device double (tests/fixtures/device.py, found through the
// service cache and the cloud double) pages a folder of 1,200 entries as 500/500/200, stops on a
// failed or empty page, reports folders before and after their contents, honours skip, stop and
// depth answers and never walks in a circle; xjvfsftw walks a catalogue share of a second engine
// through the remote VFS a manager hands out.
#include "client/xjimport/xjftw.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "client/xjimport/ktvfs_rpc.h"
#include "core/ktstream.h"
#include "runtime/zrerror.h"
#include "tests/client/xjimport/cacheddevice.h"
#include "tests/support/logcapture.h"
#include "tests/support/secondengine.h"

namespace ftw_test {

// What a walk reported, "+path" before a folder's contents, "-path" after, "path" for a file;
// and the answers to give by reported text.
struct Seen {
    // Filled in the order of the callbacks, so comparing it checks the order of the walk as well
    // as its content.
    std::vector<std::string> visits;
    // The key is the reported text with its sign, so a folder can be answered differently before
    // and after its contents: "+Device Share/a" and "-Device Share/a" are separate keys. Texts
    // that are not listed mean continue.
    std::map<std::string, int> answers;
};

// Callback for both kinds of walk; the data pointer given to the walk comes back here and must
// point to a Seen.
int record(const char* path, IKTObj* entry, IKTQBURI* uri, int kind, const XJFTWRecord* rec,
           void* data) {
    auto* seen = static_cast<Seen*>(data);
    // Only folders get a sign, and the flag in the record tells the visit before the contents from
    // the one after.
    std::string shown = kind == XJFTW_FOLDER ? ((rec->flags & XJFTW_PRE) ? "+" : "-") : "";
    shown += path;
    EXPECT_TRUE(entry != nullptr && uri != nullptr) << shown;
    // The offset of the name may equal the path's length but must not go past it, or a reader of
    // the name would leave the string.
    EXPECT_LE(rec->nameOffset, int(strlen(path)));
    seen->visits.push_back(shown);
    // A walk that does not end stops here, failing its test instead of hanging it.
    if (seen->visits.size() > 20000) return XJFTW_STOP;
    auto answer = seen->answers.find(shown);
    return answer == seen->answers.end() ? XJFTW_CONTINUE : answer->second;
}

// On failure the test is marked failed and an empty reference is returned. Otherwise the KTRef
// takes over the reference that was made, so the caller has nothing to release.
KTRef<KTQBURI> uriOf(const std::string& device, const std::string& service,
                     const std::string& file) {
    KTQBURI* made = nullptr;
    EXPECT_EQ(KTQBURI__newForFile(&made, device.c_str(), service.c_str(), file.c_str()), 0);
    return KTRef<KTQBURI>(made);
}

// gtest builds a new fixture for every test, so each has its own device_. Inside one test the
// device and its record of calls live on through all the cases.
class DeviceWalk : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_GT(device_.port(), 0); }
    void control(const std::string& json) { device_.control(json); }
    void tree(const std::vector<std::vector<std::string>>& records) { device_.tree(records); }
    // The pageoffset/maxcount of every listFiles call of `parent`, in order.
    std::string pages(const std::string& parent) {
        // The device's state goes to a small Python script on standard input. The parent id is
        // pasted into the script's text, so it must not contain a quote. A missing argument shows
        // as "?", and two pages of 500 read "0/500,1/500". Calls pile up, so the result covers all
        // walks so far.
        return qbtest::runChild(
            {"python3", "-c",
             "import json,sys; s=json.load(sys.stdin); print(','.join(c['args'].get('pageoffset',"
             "'?') + '/' + c['args'].get('maxcount', '?') for c in s['calls'] if c['method'] == "
             "'listFiles' and c['args'].get('parentid') == '" +
                 parent + "'), end='')"},
            device_.state());
    }

    qbtest::CachedDevice device_;
};

TEST_F(DeviceWalk, AFolderOfTwelveHundredEntriesIsListedInPagesOf500) {
    // Each record is id, parent id, name and type, where "1" is a folder and "0" a file.
    std::vector<std::vector<std::string>> records = {{"big", "0", "big", "1"}};
    for (int i = 0; i < 1200; ++i) {
        char id[16];
        // Zero-padded numbers keep the order by name equal to the order by number, so the
        // positions checked below hold for either.
        snprintf(id, sizeof id, "b%04d", i);
        records.push_back({id, "big", std::string(id) + ".jpg", "0"});
    }
    tree(records);
    Seen seen;
    auto start = uriOf("dev1", "svc1", "big");
    // Without flags folders are not reported, and a depth of 0 sets no limit. The expected visits
    // are therefore exactly the files.
    ASSERT_EQ(xjrpcftw(qbtest::CachedDevice::kToken, start.get(), &record, 0, 0, &seen), 0);
    ASSERT_EQ(seen.visits.size(), 1200u);
    EXPECT_EQ(seen.visits.front(), "big/b0000.jpg");
    // Entry 500 is the first of the second page, so a gap or an overlap between the pages would
    // show here.
    EXPECT_EQ(seen.visits[500], "big/b0500.jpg");
    EXPECT_EQ(seen.visits.back(), "big/b1199.jpg");
    // The offset counts pages and not entries. The third page holds 200 of the 500 asked for, and
    // being short it ends the listing without a fourth call.
    EXPECT_EQ(pages("big"), "0/500,1/500,2/500") << "500, 500 and 200 entries";
}

// Also a device whose pages would never end: the first page again (-14 after the second page),
// a count of 2147483647 with one entry (a short page: the last); and an entry whose id is not one
// part of a path is passed over.
TEST_F(DeviceWalk, AFailedEmptyOrEndlessPageEndsTheFolderAndTheWalkSaysWhy) {
    std::vector<std::vector<std::string>> records = {{"big", "0", "big", "1"}};
    for (int i = 0; i < 1200; ++i) {
        char id[16];
        snprintf(id, sizeof id, "b%04d", i);
        records.push_back({id, "big", id, "0"});
    }
    tree(records);
    struct Case {
        const char* control;  // set before the walk, cleared after
        const char* clear;
        int expected;
        // Files reported before the walk ended. Pages are handed on as they arrive: when the
        // second page fails, the 500 files of the first have already been visited.
        size_t files;
        const char* pages;
    };
    // An error code from the device comes back negated, so "606" gives -606. An empty page is a
    // normal end and returns 0. When the first page is repeated, its entries are not reported a
    // second time: the count stays at 500 after two calls.
    const Case cases[] = {
        {R"({"failpage": 1})", R"({"failpage": null})", -900, 500, "0/500,1/500"},
        {R"({"failpage": 0})", R"({"failpage": null})", -900, 0, "0/500"},
        {R"({"emptypages": true})", R"({"emptypages": false})", 0, 0, "0/500"},
        {R"({"faults": {"listFiles": {"errorCode": "606"}}})", R"({"faults": {"listFiles": {}}})",
         -606, 0, "0/500"},
        {R"({"answers": {"listFiles": {"files": []}}})", R"({"answers": {"listFiles": null}})", 0,
         0, "0/500"},
        {R"({"listing": {"big": "repeat"}})", R"({"listing": {"big": null}})", ZR_ETOOMANY, 500,
         "0/500,1/500"},
        {R"({"listing": {"big": "bigcount"}})", R"({"listing": {"big": null}})", 0, 1, "0/500"},
        // Last: the record stays.
        {R"({"records": [{"fileid": "../x", "parentid": "big", "filename": "up", "type": "0"}]})",
         "{}", 0, 1200, "0/500,1/500,2/500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        // The device goes on adding to the same list of calls, so the part that belongs to earlier
        // cases is remembered in order to cut it off.
        const std::string before = pages("big");
        control(c.control);
        Seen seen;
        auto start = uriOf("dev1", "svc1", "big");
        EXPECT_EQ(xjrpcftw(qbtest::CachedDevice::kToken, start.get(), &record, 0, 0, &seen),
                  c.expected);
        EXPECT_EQ(seen.visits.size(), c.files);
        const std::string after = pages("big");
        // Skips the earlier text and its comma. If "0/500,1/500" was there before, that is 11
        // characters, and the new part starts at index 12; with nothing before, it starts at 0.
        EXPECT_EQ(after.substr(before.empty() ? 0 : before.size() + 1), c.pages);
        // Takes the fault back, because the next case walks the same folder on the same device.
        control(c.clear);
    }
}

TEST_F(DeviceWalk, FoldersComeBeforeAndAfterTheirContentsAndAnswersSteerTheWalk) {
    // The root's own record is named ".", yet the paths expected below begin with "Device Share",
    // so the walk must name the root from something other than its record.
    tree({{"0", "", ".", "1"},
          {"a", "0", "a", "1"},
          {"a1", "a", "x.txt", "0"},
          {"b", "a", "b", "1"},
          {"b1", "b", "y.txt", "0"},
          {"c", "0", "c", "1"},
          {"c1", "c", "w.txt", "0"},
          {"z", "0", "z.txt", "0"}});
    auto root = uriOf("dev1", "svc1", "0");
    struct Case {
        const char* what;
        // Skipping "+Device Share/a" also drops the visit after its contents. Stopping the folder
        // from within, at x.txt, still brings "-Device Share/a" but leaves out its remaining entry
        // b.
        std::map<std::string, int> answers;
        // With a depth of 1 the folders directly below the start are still reported before and
        // after, but their contents are not listed.
        int maxDepth;
        int expected;
        std::vector<std::string> visits;
    };
    // Stopping the walk at y.txt visits nothing new, so c and z.txt are missing. The folders
    // already open still get their closing visits, from the innermost out to the root, and the
    // walk returns XJFTW_STOP. A callback can thus count on each entered folder being closed.
    const Case cases[] = {
        {"everything",
         {},
         0,
         0,
         {"+Device Share", "+Device Share/a", "Device Share/a/x.txt", "+Device Share/a/b",
          "Device Share/a/b/y.txt", "-Device Share/a/b", "-Device Share/a", "+Device Share/c",
          "Device Share/c/w.txt", "-Device Share/c", "Device Share/z.txt", "-Device Share"}},
        {"skip before contents",
         {{"+Device Share/a", XJFTW_SKIP}},
         0,
         0,
         {"+Device Share", "+Device Share/a", "+Device Share/c", "Device Share/c/w.txt",
          "-Device Share/c", "Device Share/z.txt", "-Device Share"}},
        {"stop listing one folder",
         {{"Device Share/a/x.txt", XJFTW_STOPFOLDER}},
         0,
         0,
         {"+Device Share", "+Device Share/a", "Device Share/a/x.txt", "-Device Share/a",
          "+Device Share/c", "Device Share/c/w.txt", "-Device Share/c", "Device Share/z.txt",
          "-Device Share"}},
        {"stop the walk",
         {{"Device Share/a/b/y.txt", XJFTW_STOP},
          {"-Device Share/a/b", XJFTW_STOP},
          {"-Device Share/a", XJFTW_STOP},
          {"-Device Share", XJFTW_STOP}},
         0,
         XJFTW_STOP,
         {"+Device Share", "+Device Share/a", "Device Share/a/x.txt", "+Device Share/a/b",
          "Device Share/a/b/y.txt", "-Device Share/a/b", "-Device Share/a", "-Device Share"}},
        {"depth 1",
         {},
         1,
         0,
         {"+Device Share", "+Device Share/a", "-Device Share/a", "+Device Share/c",
          "-Device Share/c", "Device Share/z.txt", "-Device Share"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case, at the verbose level, so the depth message checked below
        // can only come from the walk of that case.
        qbtest::LogCapture log(ZRLOG_VERBOSE);
        Seen seen;
        seen.answers = c.answers;
        EXPECT_EQ(xjrpcftw(qbtest::CachedDevice::kToken, root.get(), &record, c.maxDepth, XJFTW_PRE,
                           &seen),
                  c.expected);
        EXPECT_EQ(seen.visits, c.visits);
        if (c.maxDepth == 1) {
            EXPECT_TRUE(log.saw(
                " 1 +++ DEPTH SPECIFIED BY MAXDEPTH EXCEEDED - NOT RECURSING (Device Share/a)!\n"))
                << log.text();
        }
    }
    // Without the walk flag only files are reported; a file alone is visited alone.
    Seen files;
    EXPECT_EQ(xjrpcftw(qbtest::CachedDevice::kToken, root.get(), &record, 0, 0, &files), 0);
    EXPECT_EQ(files.visits,
              (std::vector<std::string>{"Device Share/a/x.txt", "Device Share/a/b/y.txt",
                                        "Device Share/c/w.txt", "Device Share/z.txt"}));
    Seen one;
    auto file = uriOf("dev1", "svc1", "b1");
    // The path starts at the file itself, so its parents a and b do not appear. There is no sign
    // either, although visits before the contents are asked for.
    EXPECT_EQ(xjrpcftw(qbtest::CachedDevice::kToken, file.get(), &record, 0, XJFTW_PRE, &one), 0);
    EXPECT_EQ(one.visits, (std::vector<std::string>{"y.txt"}));
}

// Starts that fail must return their reason before any callback, while a circle in the listing is
// cut without making the walk fail.
TEST_F(DeviceWalk, AStartTheDeviceRefusesOrAListingInACircleEndsCleanly) {
    // Folders listed in a circle of the peer's making: "ca" holds "cb", which holds "ca" again;
    // "s" holds itself.
    tree({{"loop", "0", "loop", "1"},
          {"ca", "cb", "ca", "1"},
          {"cb", "ca", "cb", "1"},
          {"cf", "cb", "f.txt", "0"},
          {"s", "s", "s", "1"}});
    qbtest::LogCapture log(ZRLOG_WARNING);
    Seen seen;
    auto circle = uriOf("dev1", "svc1", "ca");
    // The walk goes from ca to cb, meets ca again below it and does not enter it a second time.
    // That is no error, so the result is 0 and f.txt is reported once.
    EXPECT_EQ(xjrpcftw(qbtest::CachedDevice::kToken, circle.get(), &record, 0, 0, &seen), 0);
    EXPECT_EQ(seen.visits, (std::vector<std::string>{"ca/cb/f.txt"}));
    Seen self;
    auto selfish = uriOf("dev1", "svc1", "s");
    EXPECT_EQ(xjrpcftw(qbtest::CachedDevice::kToken, selfish.get(), &record, 0, XJFTW_PRE, &self),
              0);
    // The inner "s" is reported before and after like any other folder, but it is not listed
    // again, so the path grows no further than "s/s".
    EXPECT_EQ(self.visits, (std::vector<std::string>{"+s", "+s/s", "-s/s", "-s"}));
    EXPECT_TRUE(log.saw("lists its own ancestor")) << log.text();

    struct Case {
        const char* what;
        const char* device;
        const char* file;
        const char* control;
        int expected;
    };
    // The first two codes are the device's own, negated. The others are set on the caller's side:
    // a service that cannot be found, an answer that lacks the file, and a file that does not say
    // what type it is.
    const Case cases[] = {
        {"unknown file", "dev1", "nothing", "{}", -804},
        {"refused", "dev1", "loop", R"({"faults": {"getFile": {"errorCode": "606"}}})", -606},
        {"service unknown to the cache", "dev9", "0", "{}", ZR_ENOENT},
        {"answer without file", "dev1", "loop", R"({"answers": {"getFile": {"x": "1"}}})",
         ZR_ENOENT},
        {"file without type", "dev1", "loop",
         R"({"answers": {"getFile": {"file": {"fileid": "loop"}}}})", ZR_EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        control(c.control);
        Seen none;
        auto start = uriOf(c.device, "svc1", c.file);
        EXPECT_EQ(xjrpcftw(qbtest::CachedDevice::kToken, start.get(), &record, 0, XJFTW_PRE, &none),
                  c.expected);
        // Nothing may be reported for a start that could not be read, not even the start folder
        // itself.
        EXPECT_TRUE(none.visits.empty());
        // Clears both kinds of fault at once, whichever the case had set, so the next case starts
        // from a device that answers normally.
        control(R"({"faults": {"getFile": {}}, "answers": {"getFile": null}})");
    }
}

// ---- through a VFS: a second engine's catalogue share ------------------------------------------

// Hands out the second engine's share as the multiplexer hands out another device's service.
class EngineVFSManager : public KTObjImpl<IKTVFSManager> {
  public:
    // The engine is only borrowed, so it must outlive the manager. The test declares it first, and
    // it is therefore destroyed last.
    explicit EngineVFSManager(qbtest::SecondEngine* engine) : engine_(engine) {}
    int getifc(unsigned iid, void** out) override {
        return iid == KTTYPE_IID_IKTOBJ ? KTObj__answer(static_cast<IKTVFSManager*>(this), out)
                                        : ZR_ENOENT;
    }
    int getVFS(IKTVFS** out, const char* valtoken, const char* deviceId,
               const char* serviceId) override {
        // Both ids must match. Any other pair gives ZR_EINVAL, which the walk is expected to pass
        // on unchanged for "no-such-service".
        if (engine_->deviceId() != deviceId || engine_->serviceId() != serviceId) return ZR_EINVAL;
        KTVFSRPCCredential credential{1, valtoken, nullptr};
        // The engine's own addresses are passed in, which points the remote VFS straight at the
        // second engine.
        return KTVFSRPC__newWithURLs(out, &credential, nullptr, nullptr, deviceId, serviceId,
                                     nullptr, engine_->apiURL().c_str(),
                                     engine_->filesURL().c_str(), nullptr, KTVFSRPC_CLIENTTYPE);
    }

  private:
    // Being private, it rules out an instance on the stack or a plain delete from outside; the
    // object goes when its last reference is released.
    ~EngineVFSManager() override = default;
    qbtest::SecondEngine* engine_;
};

// A null parent puts the folder at the top of the share. On failure the returned reference is
// empty, so callers check it before using it as a parent.
KTRef<IKTMetadataFile> makeFolder(IKTVFS* vfs, IKTMetadataFile* parent, const char* name) {
    KTRef<IKTMetadataFile> made;
    EXPECT_EQ(
        vfs->createObject(nullptr, parent, name, KTVFS_TYPE_DIRECTORY, 0, nullptr, made.put()), 0)
        << name;
    return made;
}

void putFile(IKTVFS* vfs, IKTMetadataFile* folder, const char* name, const std::string& bytes) {
    KTRef<KTMemStream> source;
    // The stream is opened for reading only, so casting away const does not lead to a write. It
    // works on the caller's bytes, which stay alive for the whole call.
    ASSERT_EQ(KTMemStream__new(source.put(), const_cast<char*>(bytes.data()), int(bytes.size()),
                               KTMEMSTREAM_READ),
              0);
    KTVFSContext ctx{};
    ctx.folder = folder;
    ctx.path = name;
    ASSERT_EQ(vfs->pushStream(&ctx, source.get(), -1, int64_t(bytes.size()), 0, nullptr), 0)
        << name;
    // The push leaves the new file's object in the context; the KTRef takes it over so that it is
    // released on return.
    KTRef<IKTMetadataFile> made(ctx.object);
}

TEST(CatalogueWalk, AShareOfAnotherEngineIsWalkedThroughItsVFS) {
    qbtest::SecondEngine engine;
    // An empty service id means the engine did not come up; its output is printed to show why.
    ASSERT_FALSE(engine.serviceId().empty()) << engine.output();
    KTRef<EngineVFSManager> manager(new EngineVFSManager(&engine));
    KTRef<IKTVFS> vfs;
    // This VFS only fills the share. The walk is given the manager and asks it for a VFS of its
    // own.
    ASSERT_EQ(
        manager->getVFS(vfs.put(), "tok", engine.deviceId().c_str(), engine.serviceId().c_str()),
        0);
    KTRef<IKTMetadataFile> top = makeFolder(vfs.get(), nullptr, "cat");
    KTRef<IKTMetadataFile> sub = makeFolder(vfs.get(), top.get(), "sub");
    ASSERT_TRUE(top && sub);
    putFile(vfs.get(), top.get(), "one.txt", "one");
    putFile(vfs.get(), sub.get(), "two.txt", "two!");

    Seen seen;
    auto start = uriOf(engine.deviceId(), engine.serviceId(), top->getID());
    ASSERT_EQ(xjvfsftw(manager.get(), "tok", start.get(), &record, 0, XJFTW_PRE, &seen), 0);
    std::vector<std::string> visits = seen.visits;
    // one.txt comes before sub although sub was created first, so the expected order is not the
    // order of creation.
    EXPECT_EQ(visits, (std::vector<std::string>{"+cat", "cat/one.txt", "+cat/sub",
                                                "cat/sub/two.txt", "-cat/sub", "-cat"}));

    // The share's root is named after the service; depth 1 stays in the start folder.
    Seen shallow;
    auto root = uriOf(engine.deviceId(), engine.serviceId(), "0");
    // The root holds only the folder cat. At depth 1 cat is not entered, and without the flag it
    // is not reported, so no visit is left.
    ASSERT_EQ(xjvfsftw(manager.get(), "tok", root.get(), &record, 1, 0, &shallow), 0);
    // gtest evaluates the streamed text only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(shallow.visits.empty()) << shallow.visits.front();

    // A service the manager does not know ends the walk before any callback.
    Seen none;
    auto other = uriOf(engine.deviceId(), "no-such-service", "0");
    EXPECT_EQ(xjvfsftw(manager.get(), "tok", other.get(), &record, 0, XJFTW_PRE, &none), ZR_EINVAL);
    auto missing = uriOf(engine.deviceId(), engine.serviceId(), "no-such-file");
    // Only the sign is checked: any negative result will do for a file id the engine does not
    // know.
    EXPECT_LT(xjvfsftw(manager.get(), "tok", missing.get(), &record, 0, XJFTW_PRE, &none), 0);
    EXPECT_TRUE(none.visits.empty());
}

}  // namespace ftw_test
