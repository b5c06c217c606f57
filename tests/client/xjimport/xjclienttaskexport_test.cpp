// The export task: a folder of a second engine's share, queued through the task queue, lands
// byte-identical in a local folder with its subfolders; a second run overwrites nothing and counts
// every file as failed; names from the device double that are hostile ("..", "/", NUL, control
// characters) never write outside the destination; a download cut short leaves no file and is
// counted as a failed file with the no-space bit.
#include "client/xjimport/xjclienttaskexport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/xjimport/ktvfs_rpc.h"
#include "client/xjimport/xjclienttaskqueue.h"
#include "client/xjimport/xjsvccache.h"
#include "core/ktstream.h"
#include "runtime/zrerror.h"
#include "tests/client/xjimport/cacheddevice.h"
#include "tests/client/xjimport/taskqueue.h"
#include "tests/support/secondengine.h"
#include "tests/support/testutil.h"

namespace export_test {

namespace fs = std::filesystem;

// The checks here are EXPECT, not ASSERT, because a fatal gtest assertion needs a function that
// returns void. A bad URI is therefore reported with its text and the function still carries on to
// its return.
KTRef<XJClientTaskReference> sourceOf(const std::string& uri) {
    XJClientTaskReference* made = nullptr;
    EXPECT_EQ(XJClientTaskReference::create(&made, nullptr, "export", nullptr, 0), 0);
    KTRef<XJClientTaskReference> ref(made);
    KTQBURI* parsed = nullptr;
    EXPECT_EQ(KTQBURI__newFromString(&parsed, uri.c_str()), 0) << uri;
    KTRef<KTQBURI> held(parsed);
    EXPECT_EQ(ref->appendURI(held.get()), 0);
    return ref;
}

KTRef<IKTURI> folderURL(const std::string& path) {
    KTURL* made = nullptr;
    EXPECT_EQ(KTURL__newFromPath(&made, path.c_str()), 0) << path;
    return KTRef<IKTURI>(made);
}

// Every path below `top`, relative to it, sorted; folders end with "/".
std::vector<std::string> listing(const std::string& top) {
    // The error_code overload makes a folder that can't be opened yield an empty list instead of
    // an exception, so a caller that expects content sees a plain mismatch.
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(top, ec))
        out.push_back(fs::relative(e.path(), top).string() + (e.is_directory() ? "/" : ""));
    // Directory iteration has no defined order, so sorting is what makes the result comparable.
    // The slash is already part of each folder's entry here, which puts "src/d/" ahead of
    // "src/d/two.txt".
    std::sort(out.begin(), out.end());
    return out;
}

// Runs the task on this thread, as the queue's worker would.
KTRef<XJClientExportTask> exportOnce(const std::string& uri, const std::string& dest) {
    XJClientExportTask* made = nullptr;
    // The references from sourceOf and folderURL last only to the end of this statement, so the
    // task runs after both temporaries are gone.
    EXPECT_EQ(XJClientExportTask::create(&made, sourceOf(uri).get(), folderURL(dest).get(), {}), 0);
    KTRef<XJClientExportTask> task(made);
    // Zero is expected even when files or the whole source fail. Callers learn of those through
    // the error count and mask of the returned task.
    EXPECT_EQ(task->runTask(qbtest::CachedDevice::kToken), 0);
    return task;
}

// ---- a second engine's share through the queue --------------------------------------------------

void putFile(IKTVFS* vfs, IKTMetadataFile* folder, const char* name, const std::string& bytes) {
    KTRef<KTMemStream> source;
    // The cast is needed because the stream takes a non-const pointer; it is opened for reading
    // only. The caller's string outlives the stream, which is released when this function returns.
    ASSERT_EQ(KTMemStream__new(source.put(), const_cast<char*>(bytes.data()), int(bytes.size()),
                               KTMEMSTREAM_READ),
              0);
    KTVFSContext ctx{};
    ctx.folder = folder;
    ctx.path = name;
    ASSERT_EQ(vfs->pushStream(&ctx, source.get(), -1, int64_t(bytes.size()), 0, nullptr), 0)
        << name;
    KTRef<IKTMetadataFile> made(ctx.object);
}

// A null parent is used for the topmost folder. Since a failed creation is only an EXPECT, the
// result can be null and callers must test it before using it as a parent.
KTRef<IKTMetadataFile> makeFolder(IKTVFS* vfs, IKTMetadataFile* parent, const char* name) {
    KTRef<IKTMetadataFile> made;
    EXPECT_EQ(
        vfs->createObject(nullptr, parent, name, KTVFS_TYPE_DIRECTORY, 0, nullptr, made.put()), 0)
        << name;
    return made;
}

std::string bytes(size_t n, unsigned seed) {
    std::string out(n, '\0');
    // The first term alone would repeat every 256 bytes; the xor with i >> 7 changes from one
    // 128-byte stretch to the next, so a misplaced chunk shows up. With seed 1, byte 0 is 1 but
    // byte 256 is 1 ^ 2 = 3. The whole pattern repeats after 32768 bytes.
    for (size_t i = 0; i < n; ++i) out[i] = char((i * 131 + seed) ^ (i >> 7));
    return out;
}

TEST(ExportTask, ADeviceFolderOfAnotherEngineIsCopiedByteForByteThroughTheQueue) {
    qbtest::SecondEngine engine;
    ASSERT_FALSE(engine.serviceId().empty()) << engine.output();
    const std::string token = "tok-export";
    // The credential points into token, so token has to stay alive and unchanged. The same token
    // later goes to the service cache and to the queue.
    KTVFSRPCCredential credential{1, token.c_str(), nullptr};
    KTRef<IKTVFS> vfs;
    ASSERT_EQ(
        KTVFSRPC__newWithURLs(vfs.put(), &credential, nullptr, nullptr, engine.deviceId().c_str(),
                              engine.serviceId().c_str(), nullptr, engine.apiURL().c_str(),
                              engine.filesURL().c_str(), nullptr, KTVFSRPC_CLIENTTYPE),
        0);
    KTRef<IKTMetadataFile> album = makeFolder(vfs.get(), nullptr, "album");
    KTRef<IKTMetadataFile> sub = makeFolder(vfs.get(), album.get(), "sub");
    KTRef<IKTMetadataFile> deeper = makeFolder(vfs.get(), sub.get(), "deeper");
    // Stops here if a folder is missing; otherwise a null reference would be passed on as a
    // parent, and null stands for the top level.
    ASSERT_TRUE(album && sub && deeper);
    // The paths are relative to the destination and must match the folders and names uploaded
    // below, which pick the contents by index. The set covers an empty file, a 2 MiB file and a
    // file two folders down.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"album/a.jpg", bytes(300000, 1)},
        {"album/empty.txt", ""},
        {"album/sub/b.bin", bytes(2 << 20, 2)},
        {"album/sub/deeper/c.txt", "deep"},
    };
    putFile(vfs.get(), album.get(), "a.jpg", files[0].second);
    putFile(vfs.get(), album.get(), "empty.txt", files[1].second);
    putFile(vfs.get(), sub.get(), "b.bin", files[2].second);
    putFile(vfs.get(), deeper.get(), "c.txt", files[3].second);

    // The cache knows the engine's service as one of the owner's.
    const std::string endpoint = engine.cloud().endpoint();
    int status = 0;
    engine.cloud().request("POST", "/__control/services",
                           R"({"services": [{"deviceid": ")" + engine.deviceId() +
                               R"(", "serviceid": ")" + engine.serviceId() +
                               R"(", "type": "xxj:plugfs", "name": "Shared", "version": "4.5.5",
                                 "apiurl": ")" +
                               engine.apiURL() + "\"}]}",
                           &status);
    ASSERT_EQ(status, 200);
    // Everything after the endpoint's last slash is replaced, so BASE/x becomes BASE/api. The URL
    // and user are set before the update, and the update follows the registration above, so that
    // the fetched list can contain the engine's service.
    ASSERT_EQ(XJSVCCache__setAPIURL((endpoint.substr(0, endpoint.rfind('/')) + "/api").c_str()), 0);
    ASSERT_EQ(XJSVCCache__setUser(token.c_str(), 0), 0);
    ASSERT_EQ(XJSVCCache__update(), 0);

    qbtest::TempDir dir{"export_engine"};
    const std::string dest = dir.path() + "/out";
    fs::create_directories(dest);
    // A source is written as device, service and object id, joined by colons. The folder's id
    // comes from the engine, so it is read back from album rather than spelled out.
    const std::string uri =
        "xxjqb://" + engine.deviceId() + ":" + engine.serviceId() + ":" + album->getID();
    KTRef<XJClientTaskQueue> queueRef = xjtest::newQueue(XJTASKQ_NOSELFSAVE, {});
    XJClientTaskQueue& queue = *queueRef;
    ASSERT_EQ(queue.setUser(token.c_str()), 0);
    KTRef<XJClientTask> task;
    ASSERT_EQ(queue.queueExport(task.put(), sourceOf(uri).get(), folderURL(dest).get()), 0);
    ASSERT_TRUE(task);
    // Polls every 10 ms for up to 6000 rounds, about a minute, and gives -1 on timeout, so that a
    // stuck task fails the test instead of hanging it. A canceled task also ends the wait and is
    // then told apart by the returned state.
    auto ended = [&] {
        for (int i = 0; i < 6000; ++i) {
            const int state = task->getTaskState();
            if (state == XJTASK_FINISHED || state == XJTASK_CANCELED) return state;
            usleep(10000);
        }
        return -1;
    };
    ASSERT_EQ(ended(), XJTASK_FINISHED);
    EXPECT_EQ(task->getTaskType(), XJTASK_EXPORT);
    EXPECT_EQ(task->getErrorCount(), 0);
    // Only files count: the three folders that are created too are not in this total.
    EXPECT_EQ(task->getTotalFiles(), 4);
    EXPECT_EQ(listing(dest),
              (std::vector<std::string>{"album/", "album/a.jpg", "album/empty.txt", "album/sub/",
                                        "album/sub/b.bin", "album/sub/deeper/",
                                        "album/sub/deeper/c.txt"}));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data; the
    // path is enough to identify the file.
    for (const auto& [path, content] : files)
        EXPECT_TRUE(qbtest::readFile(dest + "/" + path) == content) << path;

    // Again: nothing is overwritten, and every file counts as failed.
    std::string changed = "mine";
    qbtest::writeFile(dest + "/album/a.jpg", changed);
    ASSERT_EQ(queue.enqueue(task.get(), XJTASK_EXPORT), 0);
    // Waits for the new error count before looking at the state, because right after enqueue the
    // task may still show FINISHED from its first run and ended() would return at once. If four
    // errors never come, the loop runs out and the checks below report it.
    for (int i = 0; i < 6000 && task->getErrorCount() != 4; ++i) usleep(10000);
    ASSERT_EQ(ended(), XJTASK_FINISHED);
    EXPECT_EQ(task->getErrorCount(), 4);
    EXPECT_EQ(task->getErrorMask(), XJTASK_ERR_OTHER);
    EXPECT_EQ(qbtest::readFile(dest + "/album/a.jpg"), changed);
    // The queue is shut down before the cache is flushed. The cache is reached through free
    // functions, not an object of this test, so its contents could otherwise last beyond the test.
    queue.shutdown();
    XJSVCCache__flush();
}

// ---- hostile names and broken downloads from the device double ---------------------------------

TEST(ExportTask, NamesFromTheDeviceNeverWriteOutsideTheDestination) {
    struct Case {
        const char* what;
        // Each record is id, parent id, name, and "1" for a folder or "0" for a file.
        std::vector<std::vector<std::string>> records;  // below the source folder "src"
        const char* source;                             // the exported folder's id
        // Must be in the sorted order of listing(), with a slash after folders, since the two are
        // compared element by element.
        std::vector<std::string> written;               // below the destination
        int errors;
    };
    const Case cases[] = {
        {"a plain tree",
         {{"f1", "src", "one.txt", "0"}, {"d1", "src", "d", "1"}, {"f2", "d1", "two.txt", "0"}},
         "src",
         {"src/", "src/d/", "src/d/two.txt", "src/one.txt"},
         0},
        {"the exported folder itself named ..",
         {{"dd", "0", "..", "1"}, {"f1", "dd", "x.txt", "0"}},
         "dd",
         {},
         1},
        {"the exported folder named .",
         {{"dd", "0", ".", "1"}, {"f1", "dd", "x.txt", "0"}},
         "dd",
         {},
         1},
        {"a folder named .. below",
         {{"d1", "src", "..", "1"}, {"f1", "d1", "x.txt", "0"}},
         "src",
         {"src/"},
         0},
        {"a file named .. (a dot name below the top: left out)",
         {{"f1", "src", "..", "0"}},
         "src",
         {"src/"},
         0},
        {"an empty name", {{"f1", "src", "", "0"}}, "src", {"src/"}, 1},
        {"slashes and other refused characters",
         {{"f1", "src", "a/b", "0"},
          {"f2", "src", "..\\\\up", "0"},
          {"f3", "src", "q:w?e*|<>", "0"},
          {"d1", "src", "x/../..", "1"},
          {"f4", "d1", "in.txt", "0"}},
         "src",
         {"src/", "src/a_b", "src/q_w_e____", "src/x_.._../", "src/x_.._../in.txt"},
         0},
        {"a tab", {{"f1", "src", "tab\\there", "0"}}, "src", {"src/", "src/tab_here"}, 0},
        {"NUL and other control characters",
         {{"f1", "src", "..\\u0000x", "0"},
          {"f2", "src", "\\u0000", "0"},
          {"f3", "src", "\\u0001", "0"}},
         "src",
         {"src/", "src/_"},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qbtest::CachedDevice device;
        ASSERT_GT(device.port(), 0);
        // This folder is present in each case, but the cases that export "dd" must not bring it
        // along, so their written list is empty.
        std::vector<std::vector<std::string>> records = {{"src", "0", "src", "1"}};
        records.insert(records.end(), c.records.begin(), c.records.end());
        device.tree(records);
        for (const auto& r : c.records)
            if (r[3] == "0") device.content(r[0], "content of " + r[0]);
        qbtest::TempDir dir{"export_names"};
        // The destination sits three levels down so that a name climbing out of it by up to three
        // levels still lands inside the temporary folder, where the listing of dir would reveal
        // it.
        const std::string dest = dir.path() + "/a/b/dest";
        fs::create_directories(dest);
        auto task = exportOnce(std::string("xxjqb://dev1:svc1:") + c.source, dest);
        EXPECT_EQ(task->getTaskState(), XJTASK_FINISHED);
        EXPECT_EQ(listing(dest), c.written);
        // Stays sorted without another sort: the three parent folders are prefixes of what
        // follows, and one common prefix doesn't change the order of c.written.
        std::vector<std::string> everything = {"a/", "a/b/", "a/b/dest/"};
        for (const auto& p : c.written) everything.push_back("a/b/dest/" + p);
        EXPECT_EQ(listing(dir.path()), everything) << "nothing outside the destination";
        EXPECT_EQ(task->getErrorCount(), c.errors);
        for (const auto& p : c.written) {
            if (p.back() != '/') {
                // rfind with position 0 can only match at the start, so this is a prefix test. It
                // shows that the file holds downloaded content and is not merely an empty file
                // with the right name.
                EXPECT_EQ(qbtest::readFile(dest + "/" + p).rfind("content of ", 0), 0u) << p;
            }
        }
    }
}

TEST(ExportTask, AFailedDownloadLeavesNoFileAndIsCounted) {
    struct Case {
        const char* control;
        unsigned mask;
    };
    const Case cases[] = {
        {R"({"cutget": 1})", XJTASK_ERR_NOSPACE},  // cut short: the known size was not reached
        {R"({"failget": 1})", XJTASK_ERR_OTHER},   // a status outside 2xx
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        qbtest::CachedDevice device;
        ASSERT_GT(device.port(), 0);
        // The expected results need the failure to hit f1 and spare f2, which shows that the task
        // goes on to the remaining files after one has failed.
        device.tree({{"src", "0", "src", "1"},
                     {"f1", "src", "big.bin", "0"},
                     {"f2", "src", "small.txt", "0"}});
        device.content("f1", bytes(1 << 20, 5));
        device.content("f2", "small");
        device.control(c.control);
        qbtest::TempDir dir{"export_failed"};
        auto task = exportOnce("xxjqb://dev1:svc1:src", dir.path());
        EXPECT_EQ(task->getTaskState(), XJTASK_FINISHED);
        // The folder stays, but no partial big.bin may remain, even though part of it may have
        // arrived before the cut.
        EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"src/", "src/small.txt"}));
        EXPECT_EQ(task->getErrorCount(), 1);
        // The mask is compared whole, so an additional error bit would fail the test as well.
        EXPECT_EQ(task->getErrorMask(), c.mask);
        auto errors = task->getTaskErrors();
        ASSERT_EQ(errors.size(), 1u);
        KTRef<IKTURI> failed(errors[0]->getErrorSource());
        // The error names the single file by its own id, not the exported folder src, so a caller
        // can tell which item failed.
        EXPECT_EQ(XJClientTask__uriText(failed.get()), "xxjqb://dev1:svc1:f1");
    }
}

TEST(ExportTask, ASourceTheCacheDoesNotKnowFailsWhole) {
    qbtest::CachedDevice device;
    ASSERT_GT(device.port(), 0);
    qbtest::TempDir other{"export_unknown"};
    // The other tests reach this device as dev1; dev9 is unknown. The run itself still ends
    // normally, with one error for the entire source and not even the top folder created.
    auto unknown = exportOnce("xxjqb://dev9:svc1:src", other.path());
    EXPECT_EQ(unknown->getErrorCount(), 1);
    EXPECT_EQ(unknown->getErrorMask(), XJTASK_ERR_OTHER);
    EXPECT_TRUE(listing(other.path()).empty());
}

}  // namespace export_test

namespace export_test {

TEST(ExportTask, TheQueueRunsAnExportWithTheCredentialOfItsUser) {
    qbtest::CachedDevice device;
    ASSERT_GT(device.port(), 0);
    device.tree({{"src", "0", "src", "1"}, {"f1", "src", "one.txt", "0"}});
    device.content("f1", "one");
    qbtest::TempDir dir{"export_queue"};
    KTRef<XJClientTaskQueue> queueRef = xjtest::newQueue(XJTASKQ_NOSELFSAVE, {});
    XJClientTaskQueue& queue = *queueRef;
    // The user is set before the export is queued, since the token checked at the end has to come
    // from the queue and not from the caller of the task.
    ASSERT_EQ(queue.setUser("tok-of-the-queue"), 0);
    KTRef<XJClientTask> task;
    ASSERT_EQ(queue.queueExport(task.put(), sourceOf("xxjqb://dev1:svc1:src").get(),
                                folderURL(dir.path()).get()),
              0);
    std::vector<KTRef<XJClientTask>> exports;
    // The task may be waiting, running or already finished at this moment; it has to be listed in
    // each case, and as the same object that queueExport handed out.
    ASSERT_EQ(queue.getTasks(XJTASK_EXPORT, &exports), 0);
    ASSERT_EQ(exports.size(), 1u);
    EXPECT_EQ(exports[0].get(), task.get());
    // Only FINISHED ends this wait early. With any other outcome it runs for about a minute and
    // the assertion after it fails.
    for (int i = 0; i < 6000 && task->getTaskState() != XJTASK_FINISHED; ++i) usleep(10000);
    ASSERT_EQ(task->getTaskState(), XJTASK_FINISHED);
    EXPECT_EQ(qbtest::readFile(dir.path() + "/src/one.txt"), "one");
    // Read only after the task has finished, so that its requests have already reached the device
    // double.
    const std::string state = device.state();
    // The token is looked for in two forms, as a JSON field and as a cookie, because listing and
    // downloading must both carry the queue user's credential. The first search depends on the
    // exact spacing after the colon.
    EXPECT_NE(state.find(R"("valtoken": "tok-of-the-queue")"), std::string::npos) << state;
    EXPECT_NE(state.find("valtoken=tok-of-the-queue"), std::string::npos) << "the GET's cookie";
    queue.shutdown();
}

}  // namespace export_test
