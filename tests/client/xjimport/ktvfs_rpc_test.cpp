// The remote VFS against the device double (tests/fixtures/device.py, a child process on
// loopback): each fault of the service maps to its code, listings come in pages and end, uploads
// carry their length or go chunked, resume with a Range, put the token in a cookie or (old
// firmware at a numeric host) in the path and never in the log, a reset mid-upload leaves no file,
// and hostile ids and names from the peer stay single path components.
#include "client/xjimport/ktvfs_rpc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/ktstream.h"
#include "net/kthttpconnpool.h"
#include "runtime/zrerror.h"
#include "tests/net/http_exchange.h"
#include "tests/support/childpeer.h"
#include "tests/support/logcapture.h"
#include "tests/support/secondengine.h"
#include "tests/support/testutil.h"

namespace {

const char kToken[] = "tok-7f3a9c";

class RemoteVFS : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_GT(device_.port(), 0); }

    std::string base(const char* host = "127.0.0.1") {
        return std::string("http://") + host + ":" + std::to_string(device_.port());
    }
    // A remote VFS on the double (cache null: one of its own).
    KTRef<IKTVFS> open(const char* host = "127.0.0.1", IKTVFSRPCSvcInfoCache* cache = nullptr,
                       const char* token = kToken, int* rc = nullptr) {
        KTVFSRPCCredential credential{1, token, nullptr};
        KTRef<IKTVFS> vfs;
        int result = KTVFSRPC__newWithURLs(vfs.put(), &credential, cache, nullptr, "dev1", "svc1",
                                           nullptr, (base(host) + "/svc/api").c_str(),
                                           (base(host) + "/svc/files").c_str(), nullptr,
                                           KTVFSRPC_CLIENTTYPE);
        if (rc) *rc = result;
        return vfs;
    }
    void control(const std::string& json) {
        ASSERT_EQ(nettest::httpExchange(device_.port(), "POST", "/__control", {}, json).status, 200)
            << json;
    }
    std::string state() { return nettest::httpExchange(device_.port(), "GET", "/__control").body; }
    // `count` files "n000"... (ids "r000"...) in the root.
    void putRootFiles(int count) {
        std::string records = R"({"records": [)";
        for (int i = 0; i < count; ++i) {
            char rec[160];
            snprintf(rec, sizeof rec,
                     R"(%s{"fileid": "r%03d", "parentid": "0", "filename": "n%03d", "type": "0"})",
                     i ? "," : "", i, i);
            records += rec;
        }
        control(records + "]}");
    }
    // How often `method` was called so far.
    int calls(const std::string& method) {
        std::string s = state();
        int n = 0;
        for (size_t at = s.find("\"method\": \"" + method + "\""); at != std::string::npos;
             at = s.find("\"method\": \"" + method + "\"", at + 1))
            ++n;
        return n;
    }
    static KTRef<KTMemStream> source(const std::string& bytes) {
        KTRef<KTMemStream> s;
        EXPECT_EQ(KTMemStream__new(s.put(), const_cast<char*>(bytes.data()), int(bytes.size()),
                                   KTMEMSTREAM_READ),
                  0);
        return s;
    }
    // The primary content of `file`, read through the VFS.
    static std::string download(IKTVFS* vfs, IKTMetadataFile* file, int* rc = nullptr) {
        KTRef<KTMemStream> sink;
        EXPECT_EQ(KTMemStream__new(sink.put(), nullptr, 4096, 0x70003), 0);
        int result = vfs->pullStream(nullptr, file, sink.get(), 0, -1, 0);
        if (rc) *rc = result;
        void* data = nullptr;
        int n = 0;
        sink->getBuffer(&data, &n);
        return std::string(static_cast<char*>(data), size_t(n));
    }
    // A new file `name` in the root holding `bytes` (size known: Content-Length; else chunked).
    KTRef<IKTMetadataFile> upload(IKTVFS* vfs, const char* name, const std::string& bytes,
                                  bool sized, int* rc = nullptr) {
        KTVFSContext ctx{};
        ctx.path = name;
        auto s = source(bytes);
        int result =
            vfs->pushStream(&ctx, s.get(), -1, sized ? int64_t(bytes.size()) : -1, 0, nullptr);
        if (rc) *rc = result;
        return KTRef<IKTMetadataFile>(ctx.object);
    }
    // The names of the folder's children as its listing hands them out, at most `cap`.
    static std::vector<std::string> names(IKTMetadataFile* folder, int* end = nullptr,
                                          size_t cap = SIZE_MAX) {
        std::vector<std::string> out;
        KTRef<IKTIter> it;
        EXPECT_EQ(folder->iterateChildren(it.put(), 0, nullptr, nullptr, 0, -1), 0);
        while (out.size() < cap) {
            unsigned tag = KTTYPE_IID_IKTMETADATAFILE;
            void* value = nullptr;
            int rc = it->getNext(&tag, &value);
            if (rc != 0) {
                if (end) *end = rc;
                break;
            }
            KTRef<IKTMetadataFile> f(static_cast<IKTMetadataFile*>(value));
            out.push_back(f->getName() ? f->getName() : "<null>");
        }
        return out;
    }

    qbtest::ChildPeer device_{{"python3", "-u", qbtest::fixturePath("device.py")}};
};

KTRef<IKTMetadataFile> root(IKTVFS* vfs) {
    KTRef<IKTMetadataFile> r;
    EXPECT_EQ(vfs->getFileByID(nullptr, "0", 0, r.put()), 0);
    return r;
}

TEST_F(RemoteVFS, EachFaultOfTheServiceMapsToItsCode) {
    auto vfs = open();
    ASSERT_TRUE(vfs);
    KTRef<IKTMetadataFile> file = upload(vfs.get(), "a.txt", "abc", true);
    ASSERT_TRUE(file);
    struct Case {
        const char* control;  // faults or answers to set first
        const char* what;
        std::function<int()> op;
        int expected;
    };
    KTRef<IKTMetadataFile> out;
    KTVFSStatFS st{};
    const Case cases[] = {
        {R"({"faults": {"getFile": {"errorCode": "606"}}})", "getFileByID 606",
         [&] { return vfs->getFileByID(nullptr, file->getID(), 0, out.put()); }, ZR_EACCES},
        {R"({"faults": {"getFile": {"errorCode": "802"}}})", "getFileByID 802",
         [&] { return vfs->getFileByID(nullptr, file->getID(), 0, out.put()); },
         KTVFSRPC_ESERVICEGONE},
        {R"({"faults": {"getFile": {"errorCode": "804"}}})", "getFileByID 804",
         [&] { return vfs->getFileByID(nullptr, file->getID(), 0, out.put()); }, ZR_EFAULT},
        {R"({"faults": {"getFile": {"errorCode": "804"}}})", "lookupPath 804",
         [&] { return vfs->getFileByPath(nullptr, "a.txt", 0, nullptr, out.put(), nullptr, 0); },
         ZR_ENOENT},
        {R"({"answers": {"getFile": {"file": {"filename": "a.txt"}}}})", "lookupPath no fileid",
         [&] { return vfs->getFileByPath(nullptr, "a.txt", 0, nullptr, out.put(), nullptr, 0); },
         ZR_EINVAL},
        {R"({"answers": {"getFile": {"other": "1"}}})", "getFileByID no file",
         [&] { return vfs->getFileByID(nullptr, file->getID(), 0, out.put()); }, ZR_ENOENT},
        {R"({"faults": {"createFile": {"errorCode": "812"}}})", "createFile 812",
         [&] { return vfs->createObject(nullptr, nullptr, "n", 0, 0, nullptr, out.put()); },
         ZR_ENAMETOOLONG},
        {R"({"faults": {"createFile": {"errorCode": "822"}}})", "createFile 822",
         [&] { return vfs->createObject(nullptr, nullptr, "n", 0, 0, nullptr, out.put()); },
         ZR_EINVAL},
        {R"({"faults": {"createFile": {"errorCode": "809"}}})", "createFile 809",
         [&] { return vfs->createObject(nullptr, nullptr, "n", 0, 0, nullptr, out.put()); },
         ZR_EFAULT},
        {R"({"answers": {"createFile": {"file": {"filename": "n"}}}})", "createFile no fileid",
         [&] { return vfs->createObject(nullptr, nullptr, "n", 0, 0, nullptr, out.put()); },
         ZR_EINVAL},
        {R"({"answers": {"createFile": {"ok": "1"}}})", "createFile no file",
         [&] { return vfs->createObject(nullptr, nullptr, "n", 0, 0, nullptr, out.put()); },
         ZR_ENOENT},
        {R"({"faults": {"moveFile": {"errorCode": "808"}}})", "moveFile 808",
         [&] { return vfs->moveObject(nullptr, file.get(), nullptr, "b", 0, nullptr, out.put()); },
         ZR_EEXIST},
        {R"({"answers": {"moveFile": {"ok": "1"}}})", "moveFile no file",
         [&] { return vfs->moveObject(nullptr, file.get(), nullptr, "b", 0, nullptr, out.put()); },
         ZR_ENOENT},
        {R"({"faults": {"updateFile": {"errorCode": "817"}}})", "updateFile fsize 817",
         [&] { return file->setFileSize(1 << 30); }, ZR_ENOSPC},
        {R"({"faults": {"updateFile": {"errorCode": "500"}}})", "updateFile ctime 500",
         [&] { return file->setCreationTime(12345); }, ZR_EFAULT},
        {R"({"faults": {"updateFile": {"errorCode": "500"}}})", "commit stays pending",
         [&] {
             file->setModifiedTime(777);
             return file->commitChanges(0) == 0 && file->getModifiedTime() == 777 ? 0 : -1;
         },
         0},
        {R"({"faults": {"removeFile": {"errorCode": "606"}}})", "removeFile 606",
         [&] { return vfs->deleteObject(nullptr, nullptr, file.get(), 0); }, ZR_EFAULT},
        {R"({"faults": {"statFS": {"errorCode": "606"}}})", "statFS 606",
         [&] { return vfs->statFS(&st); }, ZR_EFAULT},
        {R"({"faults": {"listFiles": {"errorCode": "802"}}})", "listFiles 802",
         [&] {
             KTRef<IKTIter> it;
             root(vfs.get())->iterateChildren(it.put(), 0, nullptr, nullptr, 0, -1);
             unsigned tag = KTTYPE_ANY;
             return it->getNext(&tag, nullptr);
         },
         ZR_EFAULT},
    };
    for (const Case& c : cases) {
        control(c.control);
        out.reset();
        EXPECT_EQ(c.op(), c.expected) << c.what;
        if (c.expected != 0) {
            EXPECT_FALSE(out) << c.what << ": no object after a failure";
        }
        control(R"({"faults": {"getFile": {}, "createFile": {}, "moveFile": {}, "updateFile": {},
                               "removeFile": {}, "statFS": {}, "listFiles": {}},
                    "answers": {"getFile": null, "createFile": null, "moveFile": null}})");
    }
}

// The double's record of a call or request as text, for header checks: the first `key` entry
// whose "path" or "method" holds `part`.
std::string recordOf(const std::string& state, const std::string& key, const std::string& part) {
    size_t list = state.find("\"" + key + "\"");
    size_t at = state.find(part, list);
    if (list == std::string::npos || at == std::string::npos) return "";
    size_t open = state.rfind('{', at);
    size_t close = state.find("}}", at);
    return state.substr(open, close - open + 2);
}

TEST_F(RemoteVFS, ListsInPagesOfFiftyUntilAShortPage) {
    putRootFiles(120);
    auto vfs = open();
    int end = 0;
    std::vector<std::string> listed = names(root(vfs.get()).get(), &end);
    ASSERT_EQ(listed.size(), 120u);
    EXPECT_EQ(listed.front(), "n000");
    EXPECT_EQ(listed.back(), "n119");
    EXPECT_EQ(end, ZR_ERANGE);
    // 50 + 50 + 20: a page shorter than asked for is the last.
    std::string s = state();
    std::vector<std::string> offsets;
    static const std::regex call(R"re("method": "listFiles", "args": \{([^}]*)\})re");
    for (std::sregex_iterator it(s.begin(), s.end(), call), e; it != e; ++it) {
        std::smatch m;
        std::string args = (*it)[1];
        std::regex_search(args, m, std::regex(R"re("offset": "(\d+)")re"));
        offsets.push_back(m[1]);
        EXPECT_NE(args.find(R"("maxcount": "50")"), std::string::npos) << args;
        EXPECT_NE(args.find(R"("showhidden": "1")"), std::string::npos) << args;
        EXPECT_NE(args.find(R"("omitcount": "1")"), std::string::npos) << args;
        EXPECT_NE(args.find(R"("parentid": "0")"), std::string::npos) << args;
    }
    EXPECT_EQ(offsets, (std::vector<std::string>{"0", "50", "100"}));

    KTRef<IKTIter> it;
    ASSERT_EQ(root(vfs.get())->iterateChildren(it.put(), 0, nullptr, nullptr, 0, -1), 0);
    EXPECT_EQ(it->getNextN(nullptr, nullptr, 0), ZR_ERANGE);
    void* values[3] = {};
    unsigned tags[3] = {KTTYPE_IID_IKTMETADATAFILE, KTTYPE_IID_IKTMETADATAFILE,
                        KTTYPE_IID_IKTMETADATAFILE};
    ASSERT_EQ(it->getNextN(tags, values, 3), 3);
    for (void* v : values) static_cast<IKTMetadataFile*>(v)->dnref();
}

// A listing asks for each page once, for what is left of its window, and never past the window
// or the last page; a listing let go asks for nothing more, and a failed page ends it. A listing
// that sends its next page ahead asks for the same pages, one at most before its caller gets
// there.
TEST_F(RemoteVFS, AListingAsksForEachPageOnceAndNeverPastItsEnd) {
    putRootFiles(120);
    const unsigned ahead = KTVFSRPC_ITER_SENDAHEAD;
    struct Case {
        const char* label;
        unsigned flags;
        int offset, count;  // the window
        int stopAfter;      // entries read before the listing is let go; -1: to its end
        int failOffset;     // the page from this offset answers a fault; -1: none
        int entries;        // what was handed out
        int end;            // how the listing ended (0: let go)
        std::vector<std::string> asked;  // offset/maxcount of each page asked for, in order
    };
    const std::vector<Case> cases = {
        {"whole", 0, 0, -1, -1, -1, 120, ZR_ERANGE, {"0/50", "50/50", "100/50"}},
        {"a window", 0, 30, 60, -1, -1, 60, ZR_ERANGE, {"30/50", "80/10"}},
        {"a window ending with a page", 0, 0, 100, -1, -1, 100, ZR_ERANGE, {"0/50", "50/50"}},
        {"let go after one entry", 0, 0, -1, 1, -1, 1, 0, {"0/50"}},
        {"a failed page", 0, 0, -1, -1, 50, 50, ZR_EFAULT, {"0/50", "50/50"}},
        {"sent ahead: whole", ahead, 0, -1, -1, -1, 120, ZR_ERANGE, {"0/50", "50/50", "100/50"}},
        {"sent ahead: a window", ahead, 30, 60, -1, -1, 60, ZR_ERANGE, {"30/50", "80/10"}},
        {"sent ahead: a window ending with a page",
         ahead,
         0,
         100,
         -1,
         -1,
         100,
         ZR_ERANGE,
         {"0/50", "50/50"}},
        {"sent ahead: a failed page", ahead, 0, -1, -1, 50, 50, ZR_EFAULT, {"0/50", "50/50"}},
        {"sent ahead: a failed last page",
         ahead,
         0,
         -1,
         -1,
         100,
         100,
         ZR_EFAULT,
         {"0/50", "50/50", "100/50"}},
        // Last: the page on its way when the listing is let go may reach the double or not, and
        // when it does, it may be counted after the listing ended.
        {"sent ahead: let go after one entry", ahead, 0, -1, 1, -1, 1, 0, {"0/50", "50/50"}},
    };
    static const std::regex call(R"re("method": "listFiles", "args": \{([^}]*)\})re");
    static const std::regex offsetArg(R"re("offset": "(\d+)")re");
    static const std::regex maxArg(R"re("maxcount": "(\d+)")re");
    size_t before = 0;
    for (const Case& c : cases) {
        control(R"({"failoffset": )" +
                (c.failOffset < 0 ? std::string("null") : std::to_string(c.failOffset)) + "}");
        auto vfs = open();
        KTRef<IKTMetadataFile> top = root(vfs.get());
        std::vector<std::string> listed;
        int end = 0;
        {
            KTRef<IKTIter> it;
            ASSERT_EQ(top->iterateChildren(it.put(), c.flags, nullptr, nullptr, c.offset, c.count),
                      0);
            while (c.stopAfter < 0 || int(listed.size()) < c.stopAfter) {
                unsigned tag = KTTYPE_IID_IKTMETADATAFILE;
                void* value = nullptr;
                if ((end = it->getNext(&tag, &value)) != 0) break;
                KTRef<IKTMetadataFile> f(static_cast<IKTMetadataFile*>(value));
                listed.push_back(f->getName());
            }
        }  // let go here
        EXPECT_EQ(int(listed.size()), c.entries) << c.label;
        for (size_t i = 0; i < listed.size(); ++i) {
            char expected[16];
            snprintf(expected, sizeof expected, "n%03d", c.offset + int(i));
            ASSERT_EQ(listed[i], expected) << c.label;
        }
        EXPECT_EQ(end, c.end) << c.label;
        std::vector<std::string> asked;
        const std::string s = state();
        size_t index = 0;
        for (std::sregex_iterator it(s.begin(), s.end(), call), e; it != e; ++it, ++index) {
            if (index < before) continue;
            const std::string args = (*it)[1];
            std::smatch offset, max;
            std::regex_search(args, offset, offsetArg);
            std::regex_search(args, max, maxArg);
            asked.push_back(offset[1].str() + "/" + max[1].str());
        }
        before = index;
        // A page on its way when the listing was let go may not have been counted yet.
        const bool mayLackLast = c.flags != 0 && c.stopAfter >= 0;
        const std::vector<std::string> withoutLast(c.asked.begin(), c.asked.end() - 1);
        if (mayLackLast && asked == withoutLast) continue;
        EXPECT_EQ(asked, c.asked) << c.label;
    }
}

TEST_F(RemoteVFS, APageWithoutEntriesEndsTheListing) {
    control(R"({"emptypages": true})");
    auto vfs = open();
    int end = 0;
    EXPECT_TRUE(names(root(vfs.get()).get(), &end).empty());
    EXPECT_EQ(end, ZR_ERANGE);
    EXPECT_EQ(calls("listFiles"), 1) << "the same offset is not asked for again";
}

// A folder's children kept without objects answer what the listing's objects answer, and each
// object made from them later is the one the listing would have made; a folder of another VFS
// and a cancelled listing keep nothing.
TEST_F(RemoteVFS, ChildrenWithoutObjectsAnswerAsTheListingsObjects) {
    std::string records = R"({"records": [)";
    const char* kinds[] = {
        R"("filename": "plain%03d", "type": "0", "size": "7", "ctime": "1000", "mtime": "2000")",
        R"("name": "only-name%03d", "type": "1", "mime": "text/plain", "size": "x9", )"
        R"("ctime": "3", "mtime": "4")",
        R"("filename": "cafe\u0301%03d", "mtype": "video", "thumbnail": "t", "deviceid": "dev9", )"
        R"("ctime": "5", "mtime": "6")",
        R"("filename": "big%03d", "type": "123456789012345678901", "ctime": "+5", "stream": "", )"
        R"("mtime": "7")",
        R"("filename": "sp ace%03d", "serviceid": "svc9", "preview": "p", "mtime": "00042", )"
        R"("ctime": "8")",
    };
    const int count = 120;  // three pages
    for (int i = 0; i < count; ++i) {
        char fields[240];
        snprintf(fields, sizeof fields, kinds[i % 5], i);
        char rec[360];
        snprintf(rec, sizeof rec, R"(%s{"fileid": "r%03d", "parentid": "0", %s})", i ? "," : "", i,
                 fields);
        records += rec;
    }
    control(records + "]}");
    auto vfs = open();
    KTRef<IKTMetadataFile> top = root(vfs.get());
    auto describe = [](IKTMetadataFile* f) {
        KTRef<IKTVFSRPCMetadata> side;
        EXPECT_EQ(side.query(f, KTTYPE_IID_IKTVFSRPCMETADATA), 0);
        char variant[64] = "";
        const int hasVariant = f->getResourceName(1, variant, sizeof variant);
        const char* mime = f->getMimeType();
        return std::string(f->getID()) + "|" + f->getName() + "|" + f->getParentID() + "|" +
               (mime ? mime : "<null>") + "|" + std::to_string(f->getFileType()) + "|" +
               std::to_string(f->getFileSize()) + "|" + std::to_string(f->getCreationTime()) + "|" +
               std::to_string(f->getModifiedTime()) + "|" + side->getDeviceID() + "|" +
               side->getServiceID() + "|" + std::to_string(hasVariant) + variant;
    };
    std::vector<std::string> byIterator;
    {
        KTRef<IKTIter> it;
        ASSERT_EQ(top->iterateChildren(it.put(), KTVFSRPC_ITER_SENDAHEAD, nullptr, nullptr, 0, -1),
                  0);
        unsigned tag = KTTYPE_IID_IKTMETADATAFILE;
        void* value = nullptr;
        while (it->getNext(&tag, &value) == 0) {
            KTRef<IKTMetadataFile> f(static_cast<IKTMetadataFile*>(value));
            byIterator.push_back(describe(f.get()));
        }
    }
    ASSERT_EQ(byIterator.size(), size_t(count));

    KTVFSRPCChildren children;
    ASSERT_EQ(children.list(top.get(), nullptr, nullptr), 0);
    KTVFSRPCChildren moved = std::move(children);
    ASSERT_EQ(moved.size(), size_t(count));
    for (size_t i = 0; i < moved.size(); ++i) {
        KTRef<IKTMetadataFile> f;
        ASSERT_EQ(moved.object(i, f.put()), 0);
        const std::string made = describe(f.get());
        EXPECT_EQ(made, byIterator[i]) << i;
        EXPECT_EQ(std::string(moved.name(i)), f->getName()) << i;
        EXPECT_EQ(moved.fileType(i), f->getFileType()) << i;
        EXPECT_EQ(moved.fileSize(i), f->getFileSize()) << i;
        EXPECT_EQ(moved.creationTime(i), f->getCreationTime()) << i;
        EXPECT_EQ(moved.modifiedTime(i), f->getModifiedTime()) << i;
    }
    EXPECT_EQ(std::string(moved.name(2)),
              "caf\xc3\xa9"
              "002")
        << "names in their composed form";
    EXPECT_EQ(moved.fileType(3), KTVFS_TYPE_FILE) << "a number past 64 bits reads as none";
    EXPECT_EQ(moved.creationTime(3), 5);
    EXPECT_EQ(moved.modifiedTime(4), 42);

    // No folder of a remote VFS, and a listing cancelled before its first child.
    KTVFSRPCChildren none;
    EXPECT_EQ(none.list(nullptr, nullptr, nullptr), ZR_EINVAL);
    const int pagesBefore = calls("listFiles");
    EXPECT_EQ(none.list(
                  top.get(), [](void*) { return true; }, nullptr),
              ZR_ECANCELED);
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(calls("listFiles"), pagesBefore) << "a cancelled listing asks for nothing";
}

TEST_F(RemoteVFS, UploadsCarryTheirLengthOrGoChunkedAndTheTokenNeverReachesTheLog) {
    qbtest::LogCapture log(ZRLOG_DEBUG5, qbtest::LogCapture::kAllThreads);
    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 251);
    struct Case {
        const char* host;
        const char* name;
        bool sized;
        bool tokenInPath;  // a numeric host before any version is known
    };
    const Case cases[] = {{"127.0.0.1", "sized.bin", true, true},
                          {"127.0.0.1", "chunked.bin", false, true},
                          {"localhost", "cookie.bin", true, false},
                          {"localhost", "cookie-chunked.bin", false, false}};
    for (const Case& c : cases) {
        auto vfs = open(c.host);
        ASSERT_TRUE(vfs) << c.name;
        int rc = -1;
        KTRef<IKTMetadataFile> file = upload(vfs.get(), c.name, big, c.sized, &rc);
        ASSERT_EQ(rc, 0) << c.name;
        ASSERT_TRUE(file);
        EXPECT_EQ(file->getFileSize(), int64_t(big.size())) << c.name;
        EXPECT_EQ(download(vfs.get(), file.get()), big) << c.name;
        std::string put = recordOf(state(), "puts", std::string("/") + file->getID() + "\"");
        ASSERT_FALSE(put.empty()) << c.name;
        EXPECT_EQ(put.find("\"Content-Length\": \"300000\"") != std::string::npos, c.sized) << put;
        EXPECT_EQ(put.find("\"Transfer-Encoding\": \"chunked\"") != std::string::npos, !c.sized)
            << put;
        EXPECT_NE(put.find("100-Continue"), std::string::npos) << put;
        EXPECT_EQ(
            put.find("/svc/files/" + std::string(kToken) + "/dev1/svc1/") != std::string::npos,
            c.tokenInPath)
            << put;
        EXPECT_EQ(put.find(std::string("valtoken=") + kToken + ";") != std::string::npos,
                  !c.tokenInPath)
            << put;
    }
    EXPECT_TRUE(log.saw("Sending Stream '(primary)' to http://127.0.0.1:"));
    EXPECT_TRUE(log.saw("XXXXXXXXXXXX"));
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find(kToken), std::string::npos) << "the valtoken was logged: " << line;
}

TEST_F(RemoteVFS, AWriteAtAnOffsetResumesWithARange) {
    auto vfs = open("localhost");
    KTRef<IKTMetadataFile> file = upload(vfs.get(), "r.bin", "0123456789", true);
    ASSERT_TRUE(file);
    KTRef<IKTStream> stream;
    ASSERT_EQ(vfs->openStream(file.get(), KTVFS_OPEN_WRITE_AT, stream.put()), 0);
    KTRef<IKTSeekableStream> seekable;
    ASSERT_EQ(seekable.query(stream.get(), KTTYPE_IID_IKTSEEKABLESTREAM), 0);
    EXPECT_EQ(seekable->pwrite("ABCDEFGH", 8, 6), 8);
    EXPECT_EQ(stream->close(), 0);
    EXPECT_EQ(file->getFileSize(), 14);
    EXPECT_EQ(download(vfs.get(), file.get()), "012345ABCDEFGH");
    EXPECT_NE(state().find("\"Range\": \"bytes=6-\""), std::string::npos);
    // A read given the upload's length option still reads (it sends no request length).
    KTRef<IKTStream> reader;
    ASSERT_EQ(file->openMetadataFileStream(KTVFS_RES_PRIMARY, KTVFS_OPEN_READ, reader.put(),
                                           nullptr, "fsize=14", nullptr),
              0);
    char buf[32] = {};
    EXPECT_EQ(reader->read(buf, sizeof buf), 14);
    EXPECT_STREQ(buf, "012345ABCDEFGH");
    reader->close();
}

TEST_F(RemoteVFS, AResetMidUploadFailsAndLeavesNoFile) {
    auto vfs = open();
    control(R"({"resetput": 1})");
    int rc = 0;
    KTRef<IKTMetadataFile> file =
        upload(vfs.get(), "cut.bin", std::string(1 << 20, 'x'), true, &rc);
    EXPECT_LT(rc, 0);
    EXPECT_FALSE(file) << "no file is reported complete";
    KTRef<IKTMetadataFile> found;
    EXPECT_EQ(vfs->getFileByPath(nullptr, "cut.bin", 0, nullptr, found.put(), nullptr, 0),
              ZR_ENOENT)
        << "the half-written file was taken away";
    EXPECT_EQ(calls("removeFile"), 1);
}

// A device whose listing would never end: each way ends with the entries it brought once, after
// a bounded number of pages; one that would page for ever ends with -14 and an error line naming
// the folder. Every way is read through the iterator (one page at a time) and through the
// children a walk keeps (next page sent ahead).
TEST_F(RemoteVFS, AListingThatWouldNeverEndIsCut) {
    std::string records =
        R"({"records": [{"fileid": "d", "parentid": "0", "filename": "d", "type": "1"})";
    for (int i = 0; i < 120; ++i)
        records += R"(, {"fileid": "e)" + std::to_string(1000 + i) +
                   R"(", "parentid": "d", "filename": "f)" + std::to_string(1000 + i) +
                   R"(", "type": "0"})";
    control(records + "]}");
    KTVFSRPC__TEST_setMaxListed(200);
    struct Case {
        const char* mode;
        int entries;      // handed out, each once
        int end;          // how the listing ended
        int pages;        // pages asked for one at a time
        const char* log;  // the error line's end; empty: none
    };
    const Case cases[] = {
        // count 2147483647 with one entry: the page is short, so it is the last.
        {"bigcount", 1, ZR_ERANGE, 1, ""},
        // The first page again and again: the second brings nothing new.
        {"repeat", 50, ZR_ETOOMANY, 2, "brought none not listed before\n"},
        // Ever new entries: cut at the bound (200 here).
        {"fresh", 200, ZR_ETOOMANY, 4, "ends: more than 200 entries\n"},
        // Each page one entry back (a folder that grew while listed): the repeat is passed over.
        {"overlap", 120, ZR_ERANGE, 3, ""},
    };
    auto vfs = open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        control(std::string(R"({"listing": {"d": ")") + c.mode + R"("}})");
        KTRef<IKTMetadataFile> folder;
        ASSERT_EQ(vfs->getFileByID(nullptr, "d", 0, folder.put()), 0);
        const int before = calls("listFiles");
        qbtest::LogCapture log(2);
        int end = 0;
        // Capped, so that a listing that does not end fails the test instead of hanging it.
        std::vector<std::string> listed = names(folder.get(), &end, 1000);
        EXPECT_EQ(int(listed.size()), c.entries);
        EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), listed.size());
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(calls("listFiles") - before, c.pages);
        if (*c.log) {
            EXPECT_TRUE(log.saw("listFiles of folder 'd' ends")) << log.text();
            EXPECT_TRUE(log.saw(c.log)) << log.text();
        }
        // The children a walk keeps: the same end, one page at most asked for ahead.
        const int aheadBefore = calls("listFiles");
        KTVFSRPCChildren children;
        int asked = 0;
        const int rc = children.list(
            folder.get(), [](void* n) { return ++*static_cast<int*>(n) > 1000; }, &asked);
        EXPECT_EQ(rc, c.end == ZR_ERANGE ? 0 : c.end);
        EXPECT_EQ(int(children.size()), c.end == ZR_ERANGE ? c.entries : 0);
        EXPECT_LE(calls("listFiles") - aheadBefore, c.pages + 1);
    }
    control(R"({"listing": {"d": null}})");
    KTVFSRPC__TEST_setMaxListed(0);
}

// Ids a device answers that would be other parts of a files URL to a device that decodes the
// path before it splits it are refused where they come in: a listing passes over each such entry
// with an error line and hands out the others; a lookup, a creation or a wrapped record with
// one fails with -6. None of them ever reaches a request; ids that are one component however
// they are decoded ("%2e%2e", quotes) are kept, each its own encoded component.
TEST_F(RemoteVFS, HostileIdsAreRefusedWhereTheyComeIn) {
    struct Hostile {
        const char* json;  // the id as a JSON text
        const char* id;    // as it comes in
    };
    const Hostile hostile[] = {
        {"..", ".."},
        {".", "."},
        {"", ""},
        {"a/b", "a/b"},
        {"../../11", "../../11"},
        {"..\\\\..\\\\9", "..\\..\\9"},
        {"x\\u0001y", "x\x01y"},
        {"tab\\tid", "tab\tid"},
        {"del\\u007f", "del\x7f"},
    };
    std::string records =
        R"({"records": [{"fileid": "h", "parentid": "0", "filename": "hostile", "type": "1"},)"
        R"({"fileid": "q\"'x", "parentid": "h", "filename": "say \"hi\"", "type": "0"},)"
        R"({"fileid": "%2e%2e", "parentid": "h", "filename": "%2e%2e", "type": "0"},)"
        R"({"fileid": "dv", "parentid": "h", "filename": "device", "type": "0", "deviceid": "../x"},)"
        R"({"fileid": "sv", "parentid": "h", "filename": "service", "type": "0", "serviceid": "a\\b"})";
    for (size_t i = 0; i < std::size(hostile); ++i)
        records += R"(, {"fileid": ")" + std::string(hostile[i].json) +
                   R"(", "parentid": "h", "filename": "bad)" + std::to_string(i) +
                   R"(", "type": "0"})";
    control(records + "]}");
    auto vfs = open("localhost");
    KTRef<IKTMetadataFile> folder;
    ASSERT_EQ(vfs->getFileByID(nullptr, "h", 0, folder.put()), 0);
    std::vector<std::string> listed;
    {
        qbtest::LogCapture log(1);
        int end = 0;
        listed = names(folder.get(), &end);
        EXPECT_EQ(end, ZR_ERANGE);
        for (size_t i = 0; i < std::size(hostile); ++i)
            EXPECT_TRUE(
                log.saw("listFiles: entry 'bad" + std::to_string(i) + "' refused: its fileid"))
                << hostile[i].json << "\n"
                << log.text();
        EXPECT_TRUE(log.saw("listFiles: entry 'device' refused: its deviceid '../x'"))
            << log.text();
        EXPECT_TRUE(log.saw("listFiles: entry 'service' refused: its serviceid 'a\\b'"))
            << log.text();
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"%2e%2e", "say \"hi\""}));
    // The children a walk keeps hold the same.
    KTVFSRPCChildren children;
    ASSERT_EQ(children.list(folder.get(), nullptr, nullptr), 0);
    EXPECT_EQ(children.size(), 2u);

    // Each object's content is asked for by its own id, as one component of the files URL.
    KTRef<IKTIter> it;
    ASSERT_EQ(folder->iterateChildren(it.put(), 0, nullptr, nullptr, 0, -1), 0);
    unsigned tag = KTTYPE_IID_IKTMETADATAFILE;
    void* value = nullptr;
    while (it->getNext(&tag, &value) == 0) {
        KTRef<IKTMetadataFile> f(static_cast<IKTMetadataFile*>(value));
        int rc = -1;
        EXPECT_EQ(download(vfs.get(), f.get(), &rc), "") << f->getID();
        EXPECT_EQ(rc, 0) << f->getID();
    }
    // A lookup by name or id, and a creation, whose answer holds such an id.
    for (size_t i = 0; i < std::size(hostile); ++i) {
        SCOPED_TRACE(hostile[i].json);
        const std::string name = "bad" + std::to_string(i);
        KTVFSContext ctx{};
        ctx.folder = folder.get();
        ctx.path = name.c_str();
        EXPECT_EQ(vfs->lookupPath(&ctx, 0, nullptr, 0), ZR_EINVAL);
        KTRef<IKTMetadataFile> held(ctx.folder);
        EXPECT_FALSE(ctx.object);
        KTRef<IKTMetadataFile> byId;
        if (*hostile[i].id) {
            EXPECT_NE(vfs->getFileByID(nullptr, hostile[i].id, 0, byId.put()), 0);
            EXPECT_FALSE(byId);
        }
        control(R"({"answers": {"createFile": {"file": {"fileid": ")" +
                std::string(hostile[i].json) + R"(", "filename": "made", "type": "0"}}}})");
        KTRef<IKTMetadataFile> made;
        EXPECT_EQ(vfs->createObject(nullptr, folder.get(), "made", KTVFS_TYPE_FILE, 0, nullptr,
                                    made.put()),
                  ZR_EINVAL);
        EXPECT_FALSE(made);
        KTRef<KTMap> record(KTMap__new(nullptr, 2, 2, nullptr));
        record->setStringAtKey("fileid", hostile[i].id, 0);
        KTRef<IKTVFSRPC> side;
        ASSERT_EQ(side.query(vfs.get(), KTTYPE_IID_IKTVFSRPC), 0);
        KTRef<IKTMetadataFile> wrapped;
        EXPECT_EQ(side->wrapFileRecord(record.get(), wrapped.put()), ZR_EINVAL);
        EXPECT_FALSE(wrapped);
    }
    control(R"({"answers": {"createFile": null}})");

    // No request went to any of them, decoded or not.
    const std::string s = state();
    for (const char* path :
         {"/svc/files/dev1/svc1/q%22%27x\"", "/svc/files/dev1/svc1/%252e%252e\""})
        EXPECT_NE(s.find(path), std::string::npos) << path << " in " << s;
    const std::vector<std::string> requested = qbtest::runPython(R"(
import json, sys, urllib.parse
state = json.load(sys.stdin)
for get in state["gets"] + state["puts"]:
    for part in get["path"].split("?")[0].split("/"):
        print(json.dumps(urllib.parse.unquote(part)))
for call in state["calls"]:
    if call["method"] == "getFile":
        continue  # this test's own lookups by those ids
    for key in ("fileid", "parentid"):
        if key in call["args"]:
            print(json.dumps(call["args"][key]))
)",
                                                                 s);
    for (const Hostile& h : hostile) {
        if (!*h.id) continue;  // an empty component is every path's
        const std::string quoted = "\"" + std::string(h.json) + "\"";
        EXPECT_EQ(std::count(requested.begin(), requested.end(), quoted), 0) << quoted;
    }
    EXPECT_EQ(std::count(requested.begin(), requested.end(), "\"../x\""), 0);
}

TEST_F(RemoteVFS, ANulInANameNeverBreaksTheProcess) {
    control(R"({"records": [{"fileid": "z", "parentid": "0", "filename": "nu\u0000l"}]})");
    auto vfs = open();
    int end = 0;
    std::vector<std::string> listed = names(root(vfs.get()).get(), &end);
    // Either the answer is refused as malformed, or the name ends at the NUL.
    if (listed.empty()) {
        EXPECT_LT(end, 0);
        EXPECT_NE(end, ZR_ERANGE);
    } else {
        EXPECT_EQ(listed, (std::vector<std::string>{"nu"}));
    }
}

TEST_F(RemoteVFS, OldFirmwareRefusesVariantsAndTakesTheTokenInThePath) {
    KTRef<KTHTTPConnPool> pool;
    ASSERT_EQ(KTHTTPConnPool__new(pool.put(), nullptr, -1, 4), 0);
    struct Case {
        const char* version;
        int tn;            // opening the thumbnail for writing
        bool tokenInPath;  // the primary upload afterwards
    };
    const Case cases[] = {{"2.9.0.0", ZR_EUNSUPP, true},
                          {"3.1.0.0", 0, false},
                          {"4.0.0.0", 0, false},
                          {"x.y", ZR_EUNSUPP, true}};
    for (const Case& c : cases) {
        KTRef<IKTVFSRPCSvcInfoCache> cache;
        ASSERT_EQ(KTVFSRPCSvcInfoCache__new(cache.put(), pool.get(), "http://127.0.0.1:9/x", ""),
                  0);
        KTRef<KTMap> record(KTMap__new("service", 0, 0, nullptr));
        record->setStringAtKey("version", c.version, 0);
        // No "fileurl": the "api" component of the API URL becomes "files".
        record->setStringAtKey("apiurl", (base() + "/svc/api/").c_str(), 0);
        cache->store("dev1", "svc1", record.get());
        auto vfs = open("127.0.0.1", cache.get());
        KTRef<IKTMetadataFile> file = upload(vfs.get(), "v.bin", "", true);
        ASSERT_TRUE(file) << c.version;
        KTRef<IKTStream> s;
        EXPECT_EQ(file->openMetadataFileStream(KTVFS_RES_TN, KTVFS_OPEN_WRITE_NEW, s.put(), nullptr,
                                               nullptr, nullptr),
                  c.tn)
            << c.version;
        if (s) s->close();
        s.reset();
        EXPECT_EQ(file->openMetadataFileStream(KTVFS_RES_HD, KTVFS_OPEN_READ, s.put(), nullptr,
                                               nullptr, nullptr),
                  ZR_EUNSUPP);
        KTRef<IKTMetadataFile> again = upload(vfs.get(), "w.bin", "w", true);
        ASSERT_TRUE(again);
        std::string put = recordOf(state(), "puts", std::string("/") + again->getID() + "\"");
        EXPECT_EQ(put.find("/svc/files/" + std::string(kToken) + "/") != std::string::npos,
                  c.tokenInPath)
            << c.version << ": " << put;
        vfs->deleteObject(nullptr, nullptr, file.get(), 0);
        vfs->deleteObject(nullptr, nullptr, again.get(), 0);
    }
}

TEST_F(RemoteVFS, TimesGoOutOnlyWhenTheyChange) {
    auto vfs = open();
    KTRef<IKTMetadataFile> file = upload(vfs.get(), "t.bin", "12345", true);
    ASSERT_TRUE(file);
    const int64_t mtime = 1600000000123;
    const int before = calls("updateFile");
    EXPECT_EQ(file->setModifiedTime(mtime), 0);
    EXPECT_EQ(file->getModifiedTime(), mtime) << "the pending time";
    EXPECT_EQ(file->commitChanges(0), 0);
    EXPECT_EQ(file->commitChanges(0), 0) << "nothing pending that differs";
    EXPECT_EQ(calls("updateFile"), before + 1);
    EXPECT_EQ(file->commitChanges(0x20000000), 0) << "forced";
    EXPECT_EQ(calls("updateFile"), before + 2);
    EXPECT_EQ(file->setFileSize(5), 0) << "the cached size: no call";
    EXPECT_EQ(file->setCreationTime(1500000000001), 0);
    EXPECT_EQ(calls("updateFile"), before + 3);
    KTRef<IKTMetadataFile> read;
    ASSERT_EQ(vfs->getFileByID(nullptr, file->getID(), 0, read.put()), 0);
    EXPECT_EQ(read->getModifiedTime(), mtime);
    EXPECT_EQ(read->getCreationTime(), 1500000000001);
    KTRef<IKTVFSRPCMetadata> a, b;
    ASSERT_EQ(a.query(read.get(), KTTYPE_IID_IKTVFSRPCMETADATA), 0);
    EXPECT_STREQ(a->getDeviceID(), "dev1");
    EXPECT_STREQ(a->getServiceID(), "svc1");
}

TEST_F(RemoteVFS, CreatorsAndTheSideFaces) {
    // listServices: the first online service; "false" is offline, no value is online.
    control(R"({"answers": {"listServices": {"services": [
        {"deviceid": "d-off", "serviceid": "s-off", "online": "false", "name": "Off"},
        {"deviceid": "d-on", "serviceid": "s-on", "name": "On"}]},
        "loginUser": {"valtoken": "tok-login-55"}}})");
    qbtest::LogCapture log(ZRLOG_DEBUG5, qbtest::LogCapture::kAllThreads);
    KTVFSRPCCredential login{2, "ann@example.test", "secret"};
    KTRef<IKTVFS> vfs;
    ASSERT_EQ(KTVFSRPC__newWithURLs(vfs.put(), &login, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    (base() + "/svc/api").c_str(), (base() + "/svc/files").c_str(),
                                    nullptr, KTVFSRPC_CLIENTTYPE),
              0);
    ASSERT_TRUE(vfs);
    KTRef<IKTVFSRPC> side;
    ASSERT_EQ(side.query(vfs.get(), KTTYPE_IID_IKTVFSRPC), 0);
    EXPECT_STREQ(side->getDeviceID(), "d-on");
    EXPECT_STREQ(side->getServiceID(), "s-on");
    EXPECT_STREQ(vfs->getVFSID(), "s-on");
    EXPECT_STREQ(vfs->getVFSType(), "FS");
    EXPECT_TRUE(log.saw("Logged in as 'ann@example.test'"));
    EXPECT_FALSE(log.saw("tok-login-55"));
    EXPECT_FALSE(log.saw("secret"));

    // The URLs: the same two change nothing.
    KTRef<KTURL> api, files;
    ASSERT_EQ(KTURL__newFromString(api.put(), (base() + "/svc/api").c_str()), 0);
    ASSERT_EQ(KTURL__newFromString(files.put(), (base() + "/svc/files").c_str()), 0);
    EXPECT_EQ(side->setURLs(api.get(), files.get()), ZR_EHANDLED);
    KTRef<KTURL> other;
    ASSERT_EQ(KTURL__newFromString(other.put(), "http://127.0.0.1:9/svc/files"), 0);
    EXPECT_EQ(side->setURLs(api.get(), other.get()), 0);

    KTRef<KTMap> record(KTMap__new("file", 0, 0, nullptr));
    record->setStringAtKey("filename", "x", 0);
    KTRef<IKTMetadataFile> wrapped;
    EXPECT_EQ(side->wrapFileRecord(record.get(), wrapped.put()), ZR_EINVAL);
    record->setStringAtKey("fileid", "w1", 0);
    record->setStringAtKey("thumbnail", "1", 0);
    ASSERT_EQ(side->wrapFileRecord(record.get(), wrapped.put()), 0);
    EXPECT_STREQ(wrapped->getID(), "w1");
    EXPECT_EQ(wrapped->getResourceName(KTVFS_RES_TN, nullptr, 0) > 0, true);
    void* face = nullptr;
    EXPECT_EQ(wrapped->getifc(KTTYPE_IID_IKTMAP, &face), ZR_ENOENT);
    EXPECT_EQ(vfs->getifc(KTTYPE_IID_IKTMAP, &face), ZR_ENOENT);
    EXPECT_EQ(vfs->copyObject(nullptr, wrapped.get(), nullptr, "c", 0, nullptr, nullptr),
              ZR_EUNSUPP);

    // getFileByID of the root answers without a call.
    const int before = calls("getFile");
    KTRef<IKTMetadataFile> r = root(vfs.get());
    EXPECT_EQ(calls("getFile"), before);

    // statFS: the reply's numbers, the service id as volume id, the "RPC XJ::" tag.
    KTVFSStatFS st{};
    KTRef<IKTVFS> uuidVFS;
    KTVFSRPCCredential token{1, kToken, nullptr};
    ASSERT_EQ(KTVFSRPC__newWithURLs(uuidVFS.put(), &token, nullptr, nullptr, "dev1",
                                    "00112233-4455-6677-8899-aabbccddeeff", nullptr,
                                    (base() + "/svc/api").c_str(), (base() + "/svc/files").c_str(),
                                    nullptr, 512),
              0);
    ASSERT_EQ(uuidVFS->statFS(&st), 0);
    EXPECT_EQ(st.bsize, 4096u);
    EXPECT_EQ(st.namelen, 255u);
    EXPECT_EQ(st.blocks, 1000u);
    EXPECT_EQ(st.bfree, 600u);
    EXPECT_EQ(st.files, 50u);
    EXPECT_EQ(st.ffree, 40u);
    EXPECT_EQ(st.volumeId[0], 0x00);
    EXPECT_EQ(st.volumeId[15], 0xff);
    uint64_t tag = 0;
    memcpy(&tag, st.type, sizeof tag);
    EXPECT_EQ(tag >> 56, uint64_t('R'));
    EXPECT_EQ(tag & 0xff, uint64_t(':'));

    // From a service URL as the settings give it: its API and files URLs are derived.
    KTRef<IKTVFS> derived;
    ASSERT_EQ(KTVFSRPC__newForService(derived.put(), (base() + "/svc/xconnect").c_str(), kToken,
                                      "dev1", "svc1"),
              0);
    KTRef<IKTMetadataFile> made = upload(derived.get(), "derived.txt", "d", true);
    ASSERT_TRUE(made);
    EXPECT_NE(recordOf(state(), "puts", std::string("/") + made->getID() + "\"")
                  .find("/svc/files/" + std::string(kToken) + "/dev1/svc1/"),
              std::string::npos);

    // Credentials: an unknown kind makes nothing; kind 1 without a token is refused.
    KTRef<IKTVFS> none;
    KTVFSRPCCredential unknown{3, "x", nullptr};
    EXPECT_EQ(KTVFSRPC__newWithURLs(none.put(), &unknown, nullptr, nullptr, "d", "s", nullptr,
                                    (base() + "/svc/api").c_str(), (base() + "/svc/files").c_str(),
                                    nullptr, 512),
              0);
    EXPECT_FALSE(none);
    int rc = 0;
    EXPECT_FALSE(open("127.0.0.1", nullptr, "", &rc));
    EXPECT_EQ(rc, ZR_EBADSTATE);
    EXPECT_EQ(KTVFSRPC__newWithURLs(none.put(), &token, nullptr, nullptr, "d", "s", nullptr,
                                    "not a url", "also not", nullptr, 512) < 0,
              true);
    EXPECT_FALSE(none);
}

TEST_F(RemoteVFS, AMoveRenamesAndADeleteRemoves) {
    auto vfs = open();
    KTRef<IKTMetadataFile> folder;
    ASSERT_EQ(
        vfs->createObject(nullptr, nullptr, "dir", KTVFS_TYPE_DIRECTORY, 0, nullptr, folder.put()),
        0);
    KTRef<IKTMetadataFile> file = upload(vfs.get(), "m.txt", "move me", true);
    ASSERT_TRUE(file);
    KTRef<IKTMetadataFile> moved;
    ASSERT_EQ(
        vfs->moveObject(nullptr, file.get(), folder.get(), "moved.txt", 0, nullptr, moved.put()),
        0);
    EXPECT_STREQ(moved->getName(), "moved.txt");
    EXPECT_STREQ(moved->getParentID(), folder->getID());
    EXPECT_EQ(names(folder.get()), (std::vector<std::string>{"moved.txt"}));
    EXPECT_EQ(download(vfs.get(), moved.get()), "move me");
    EXPECT_EQ(vfs->deleteObject(nullptr, nullptr, folder.get(), KTVFS_DELETE_RECURSIVE), 0);
    EXPECT_NE(state().find(R"("recurse": "1")"), std::string::npos);
    EXPECT_TRUE(names(root(vfs.get()).get()).empty());
}

TEST_F(RemoteVFS, ObjectsAndStreamsOutliveTheirVFS) {
    auto vfs = open();
    KTRef<IKTMetadataFile> file = upload(vfs.get(), "kept.txt", "still here", true);
    KTRef<IKTMetadataFile> top = root(vfs.get());
    ASSERT_TRUE(file && top);
    KTRef<IKTStream> reader;
    ASSERT_EQ(vfs->openStream(file.get(), KTVFS_OPEN_READ, reader.put()), 0);
    vfs.reset();  // the last reference of the VFS: objects keep what they need
    EXPECT_EQ(names(top.get()), (std::vector<std::string>{"kept.txt"}));
    char buf[32] = {};
    EXPECT_EQ(reader->read(buf, sizeof buf), 10);
    EXPECT_STREQ(buf, "still here");
    EXPECT_EQ(reader->close(), 0);
    EXPECT_EQ(file->setModifiedTime(1234567), 0);
    EXPECT_EQ(file->commitChanges(0), 0);
    EXPECT_EQ(file->deleteMetadata(0), 0);
}

// ---- against a second engine -------------------------------------------------------------------

class RemoteVFSOnEngine : public ::testing::Test {
  protected:
    KTRef<IKTVFS> open() {
        KTVFSRPCCredential credential{1, kToken, nullptr};
        KTRef<IKTVFS> vfs;
        EXPECT_EQ(KTVFSRPC__newWithURLs(vfs.put(), &credential, nullptr, nullptr,
                                        engine_.deviceId().c_str(), engine_.serviceId().c_str(),
                                        nullptr, engine_.apiURL().c_str(),
                                        engine_.filesURL().c_str(), nullptr, KTVFSRPC_CLIENTTYPE),
                  0);
        return vfs;
    }
    static KTRef<IKTMetadataFile> mkdir(IKTVFS* vfs, IKTMetadataFile* parent, const char* name) {
        KTRef<IKTMetadataFile> made;
        EXPECT_EQ(
            vfs->createObject(nullptr, parent, name, KTVFS_TYPE_DIRECTORY, 0, nullptr, made.put()),
            0)
            << name;
        return made;
    }
    static KTRef<IKTMetadataFile> put(IKTVFS* vfs, IKTMetadataFile* folder, const char* name,
                                      const std::string& bytes) {
        KTVFSContext ctx{};
        ctx.folder = folder;
        ctx.path = name;
        auto s = RemoteVFSSource(bytes);
        EXPECT_EQ(vfs->pushStream(&ctx, s.get(), -1, int64_t(bytes.size()), 0, nullptr), 0) << name;
        return KTRef<IKTMetadataFile>(ctx.object);
    }
    static KTRef<KTMemStream> RemoteVFSSource(const std::string& bytes) {
        KTRef<KTMemStream> s;
        EXPECT_EQ(KTMemStream__new(s.put(), const_cast<char*>(bytes.data()), int(bytes.size()),
                                   KTMEMSTREAM_READ),
                  0);
        return s;
    }
    static std::string get(IKTVFS* vfs, IKTMetadataFile* file) {
        KTRef<KTMemStream> sink;
        EXPECT_EQ(KTMemStream__new(sink.put(), nullptr, 4096, 0x70003), 0);
        EXPECT_EQ(vfs->pullStream(nullptr, file, sink.get(), 0, -1, 0), 0) << file->getName();
        void* data = nullptr;
        int n = 0;
        sink->getBuffer(&data, &n);
        return std::string(static_cast<char*>(data), size_t(n));
    }
    // The names of a window of the folder's children, sorted.
    static std::vector<std::string> list(IKTMetadataFile* folder, unsigned flags = 0,
                                         int offset = 0, int count = -1) {
        std::vector<std::string> out;
        KTRef<IKTIter> it;
        EXPECT_EQ(folder->iterateChildren(it.put(), flags, nullptr, nullptr, offset, count), 0);
        unsigned tag = KTTYPE_IID_IKTMETADATAFILE;
        void* value = nullptr;
        while (it->getNext(&tag, &value) == 0) {
            KTRef<IKTMetadataFile> f(static_cast<IKTMetadataFile*>(value));
            out.push_back(f->getName());
            tag = KTTYPE_IID_IKTMETADATAFILE;
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    qbtest::SecondEngine engine_;
};

TEST_F(RemoteVFSOnEngine, TreeUploadedListedDownloadedMovedAndDeleted) {
    ASSERT_FALSE(engine_.serviceId().empty()) << engine_.output();
    auto vfs = open();
    ASSERT_TRUE(vfs);
    KTRef<IKTMetadataFile> top = mkdir(vfs.get(), nullptr, "tree");
    KTRef<IKTMetadataFile> deep = mkdir(vfs.get(), mkdir(vfs.get(), top.get(), "a").get(), "b");
    ASSERT_TRUE(deep);
    std::string big(5 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 131) ^ (i >> 9));
    KTRef<IKTMetadataFile> empty = put(vfs.get(), deep.get(), "empty.txt", "");
    KTRef<IKTMetadataFile> large = put(vfs.get(), deep.get(), "five.bin", big);
    KTRef<IKTMetadataFile> many = mkdir(vfs.get(), top.get(), "many");
    std::vector<std::string> expected;
    for (int i = 0; i < 125; ++i) {
        char name[32];
        snprintf(name, sizeof name, "entry-%03d.txt", i);
        ASSERT_TRUE(put(vfs.get(), many.get(), name, name)) << name;
        expected.push_back(name);
    }
    ASSERT_TRUE(empty && large);

    // Listed in pages, each page also asked for while the one before is read, downloaded
    // byte-identical, and the same bytes lie in the shared folder.
    EXPECT_EQ(list(many.get()), expected);
    EXPECT_EQ(list(many.get(), KTVFSRPC_ITER_SENDAHEAD), expected);
    std::vector<std::string> window = list(many.get(), KTVFSRPC_ITER_SENDAHEAD, 30, 60);
    EXPECT_EQ(window.size(), 60u);
    EXPECT_TRUE(std::includes(expected.begin(), expected.end(), window.begin(), window.end()));
    EXPECT_EQ(list(many.get(), KTVFSRPC_ITER_SENDAHEAD, 100, 50).size(), 25u);
    EXPECT_EQ(list(deep.get()), (std::vector<std::string>{"empty.txt", "five.bin"}));
    EXPECT_EQ(get(vfs.get(), large.get()), big);
    EXPECT_EQ(get(vfs.get(), empty.get()), "");
    EXPECT_EQ(qbtest::readFile(engine_.sharedFolder() + "/tree/a/b/five.bin"), big);
    KTRef<IKTMetadataFile> found;
    ASSERT_EQ(
        vfs->getFileByPath(nullptr, "tree/many/entry-077.txt", 0, nullptr, found.put(), nullptr, 0),
        0);
    EXPECT_EQ(get(vfs.get(), found.get()), "entry-077.txt");

    // Times go out in milliseconds (exact against the device double, TimesGoOutOnlyWhenTheyChange).
    const int64_t mtime = 1600000000123, ctime = 1500000000987;
    EXPECT_EQ(large->setCreationTime(ctime), 0);
    EXPECT_EQ(large->setModifiedTime(mtime), 0);
    EXPECT_EQ(large->commitChanges(0), 0);
    KTRef<IKTMetadataFile> again;
    ASSERT_EQ(vfs->getFileByID(nullptr, large->getID(), 0, again.put()), 0);
    // The engine's catalogue reads a file's modification time from the file system in whole
    // seconds (its status times are seconds times 1000); the creation time is its own record's.
    EXPECT_EQ(again->getModifiedTime() / 1000, mtime / 1000);
    EXPECT_EQ(again->getCreationTime(), ctime);
    EXPECT_EQ(again->getFileSize(), int64_t(big.size()));

    // Moved into another folder under a new name, then the tree deleted.
    KTRef<IKTMetadataFile> moved;
    ASSERT_EQ(
        vfs->moveObject(nullptr, large.get(), many.get(), "moved.bin", 0, nullptr, moved.put()), 0);
    EXPECT_EQ(list(deep.get()), (std::vector<std::string>{"empty.txt"}));
    EXPECT_EQ(get(vfs.get(), moved.get()), big);
    EXPECT_EQ(vfs->deleteObject(nullptr, nullptr, top.get(), KTVFS_DELETE_RECURSIVE), 0);
    KTRef<IKTMetadataFile> gone;
    EXPECT_EQ(vfs->getFileByPath(nullptr, "tree", 0, nullptr, gone.put(), nullptr, 0), ZR_ENOENT);
}

}  // namespace
