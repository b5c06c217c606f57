// The import task against real peers: a local folder into the device double (a child process),
// an exported folder of the double into a second engine (the real engine as a child process, VFS
// to VFS through the remote VFS), and the error rules as a table under injected faults: each case
// ends with the bits and the stop or go-on the rules give, and no file left on the device is
// partial. A run after a failed run completes without duplicates.
#include "client/xjimport/xjclienttaskimport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "tests/client/xjimport/importpeers.h"
#include "tests/support/logcapture.h"
#include "tests/support/secondengine.h"

namespace {

using importtest::DeviceState;
namespace fs = std::filesystem;

class ImportTask : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GT(device_.port(), 0);
        const std::string base = "http://127.0.0.1:" + std::to_string(device_.port());
        opener_.add("dev1", {base + "/svc/api", base + "/svc/files", "dev1", "svc1"});
        // The same double under another name, so that a copy between them is one across devices.
        opener_.add("dev2", {base + "/svc/api", base + "/svc/files", "dev2", "svc2"});
    }

    KTRef<XJClientImportTask> task(const std::vector<std::string>& sources, const char* dest,
                                   unsigned flags, const char* cls = nullptr,
                                   IXJImportServices* services = nullptr) {
        KTRef<XJClientTaskReference> ref;
        EXPECT_EQ(XJClientTaskReference::create(ref.put(), cls, "import", nullptr, 0), 0);
        for (const std::string& s : sources) ref->appendURI(uri(s).get());
        KTRef<XJClientImportTask> t;
        EXPECT_EQ(
            XJClientImportTask::create(t.put(), nullptr, XJTASK_USER, flags, ref.get(),
                                       uri(dest).get(), XJClientTaskSettings{}, XJImportSettings{},
                                       services ? services : &services_, &opener_),
            0);
        return t;
    }
    static KTRef<IKTURI> uri(const std::string& text) {
        if (text.rfind("file://", 0) == 0) {
            KTRef<KTURL> url;
            EXPECT_EQ(KTURL__newFromString(url.put(), text.c_str()), 0) << text;
            return KTRef<IKTURI>(url.release());
        }
        KTRef<KTQBURI> qb;
        EXPECT_EQ(KTQBURI__newFromString(qb.put(), text.c_str()), 0) << text;
        return KTRef<IKTURI>(qb.release());
    }
    // A local tree: top/{a.txt, photo.jpg, sub/{b.bin}, .xjdata/x, ..dots/y, .plain/z}.
    std::string localTree() {
        const std::string top = dir_ / "top";
        for (const char* d : {"", "/sub", "/.xjdata", "/..dots", "/.plain"})
            fs::create_directories(top + d);
        qbtest::writeFile(top + "/a.txt", "alpha");
        importtest::writePhoto(top + "/photo.jpg", 64, 48);
        qbtest::writeFile(top + "/sub/b.bin", std::string(200000, 'b'));
        qbtest::writeFile(top + "/.xjdata/x", "catalogue");
        qbtest::writeFile(top + "/..dots/y", "dots");
        qbtest::writeFile(top + "/.plain/z", "plain");
        return top;
    }
    // Every file on the device holds all of its source's bytes.
    void expectNoPartialFile(const DeviceState& s, const std::map<std::string, long long>& sizes) {
        for (const auto& f : s.files) {
            if (DeviceState::get(f, "type") != "0") continue;
            auto it = sizes.find(DeviceState::get(f, "filename"));
            if (it == sizes.end()) continue;
            EXPECT_EQ(s.content.at(DeviceState::get(f, "fileid")), it->second)
                << DeviceState::get(f, "filename");
        }
    }

    // Removes a file or folder of the double (with its contents) through its API.
    void removeTree(const std::string& id) { device_.remove(id); }

    qbtest::TempDir dir_{"import_task"};
    importtest::DeviceDouble device_;
    importtest::FixedServices services_{device_.api()};
    importtest::RemoteOpener opener_;
};

TEST_F(ImportTask, LocalFolderArrivesWithItsFoldersAndEveryByte) {
    const std::string top = localTree();
    auto t = task({"file://" + top}, "xxjqb://dev1:svc1:0", XJTASK_FLAG_FOLDERS);
    ASSERT_EQ(t->runTask("tok-import"), 0);
    EXPECT_EQ(t->getTaskState(), XJTASK_FINISHED);
    EXPECT_EQ(t->getErrorCount(), 0);
    EXPECT_EQ(t->getTotalFiles(), 4);
    DeviceState s = device_.state();
    for (const char* f : {"top/a.txt", "top/sub/b.bin", "top/.plain/z"})
        EXPECT_EQ(device_.download(s.idOf(f)), qbtest::readFile(dir_ / f)) << f;
    EXPECT_FALSE(s.idOf("top/photo.jpg").empty());
    EXPECT_TRUE(s.idOf("top/.xjdata").empty());
    EXPECT_TRUE(s.idOf("top/..dots").empty());

    // With 0x100 the destination receives the contents, not the folder.
    auto contents = task({"file://" + top}, "xxjqb://dev1:svc1:0",
                         XJTASK_FLAG_FOLDERS | XJTASK_FLAG_CONTENTSONLY);
    ASSERT_EQ(contents->runTask("tok-import"), 0);
    s = device_.state();
    EXPECT_EQ(device_.download(s.idOf("sub/b.bin")), qbtest::readFile(dir_ / "top/sub/b.bin"));
    EXPECT_EQ(device_.download(s.idOf("a.txt")), "alpha");
    EXPECT_EQ(s.named("0", "top").size(), 1u);
}

TEST_F(ImportTask, EachWalkSaysWhichItIsAndRootsGetTheirNames) {
    const std::string top = localTree();
    auto t = task({"file://" + top}, "xxjqb://dev1:svc1:0", XJTASK_FLAG_FOLDERS);
    {
        qbtest::LogCapture log(8);
        ASSERT_EQ(t->runTask("tok-import"), 0);
        const std::string head =
            std::string("    Task[") + t->getTaskID() + "] -- Walking path for ";
        EXPECT_TRUE(log.saw(head + "prepare... '" + top + "'\n")) << log.text();
        EXPECT_TRUE(log.saw(head + "perform... '" + top + "'\n")) << log.text();
    }
    const std::pair<const char*, const char*> roots[] = {
        {"/", "ROOT"},    {"C:", "C_ROOT"}, {"d:/", "d_ROOT"}, {"E:\\", "E_ROOT"},
        {"C:/x", "ROOT"}, {"1:", "ROOT"},   {"", "ROOT"},      {nullptr, "ROOT"},
    };
    for (const auto& [path, name] : roots)
        EXPECT_EQ(XJClientImportTask__rootFolderName(path), name) << (path ? path : "(null)");
}

TEST_F(ImportTask, MediaFilterCountsOtherFilesAsSkipped) {
    const std::string top = localTree();
    struct Case {
        unsigned flags;
        const char* cls;
        int total, skipped;
        bool photoSent;
    } cases[] = {
        {XJTASK_FLAG_AUDIO, nullptr, 0, 4, false},
        {XJTASK_FLAG_IMAGE, nullptr, 1, 3, true},
        // All three bits with a "music" source keep audio only.
        {XJTASK_FLAG_AUDIO | XJTASK_FLAG_IMAGE | XJTASK_FLAG_VIDEO, "music", 0, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        const size_t creates = size_t(device_.state().count("createFile"));
        auto t = task({"file://" + top}, "xxjqb://dev1:svc1:0", c.flags, c.cls);
        ASSERT_EQ(t->runTask("tok-import"), 0);
        EXPECT_EQ(t->getTotalFiles(), c.total);
        EXPECT_EQ(t->getSkipCount(), c.skipped);
        EXPECT_EQ(size_t(device_.state().count("createFile")) - creates, c.photoSent ? 1u : 0u);
    }
}

TEST_F(ImportTask, ExistingFolderIsReused) {
    const std::string top = localTree();
    device_.add("old", "0", "top", nullptr);
    auto t = task({"file://" + top}, "xxjqb://dev1:svc1:0", XJTASK_FLAG_FOLDERS);
    ASSERT_EQ(t->runTask("tok-import"), 0);
    EXPECT_EQ(t->getErrorCount(), 0);
    DeviceState s = device_.state();
    EXPECT_EQ(s.named("0", "top").size(), 1u);
    EXPECT_EQ(s.idOf("top"), "old");
    EXPECT_EQ(device_.download(s.idOf("top/a.txt")), "alpha");
}

TEST_F(ImportTask, LocalErrorRulesUnderFaults) {
    // Three files, sent in name order into the destination root.
    const std::string src = dir_ / "flat";
    fs::create_directories(src);
    const std::map<std::string, long long> sizes = {
        {"1.bin", 5 << 20}, {"2.bin", 5 << 20}, {"3.bin", 5 << 20}};
    for (const auto& [name, size] : sizes)
        qbtest::writeFile(src + "/" + name, std::string(size_t(size), 'x'));
    struct Case {
        const char* what;
        const char* control;
        int64_t space;
        unsigned mask;
        int attempts;  // createFile calls
        int removed;   // removeFile calls: the failed sends, and a file made ahead of a stop
    } cases[] = {
        {"817", R"({"faults": {"createFile": {"errorCode": "817"}}})", -1, 0x2, 1, 0},
        {"802", R"({"faults": {"createFile": {"errorCode": "802"}}})", -1, 0x8, 1, 0},
        {"606", R"({"faults": {"createFile": {"errorCode": "606"}}})", -1, 0x10, 1, 0},
        {"reset", R"({"resetput": 2})", 1LL << 40, 0x1, 3, 1},
        // The second file is made while the first is refused, and removed when the run stops.
        {"5 MiB short of space", "{}", 1 << 20, 0x2, 2, 2},
        {"quota", R"({"quota": 1000})", 1LL << 40, 0x1, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        importtest::DeviceDouble device;
        importtest::FixedServices services(device.api());
        services.space_ = c.space;
        device.control(c.control);
        auto t = task({"file://" + src}, "xxjqb://dev1:svc1:0", XJTASK_FLAG_CONTENTSONLY, nullptr,
                      &services);
        ASSERT_EQ(t->runTask("tok-import"), 0);
        EXPECT_EQ(t->getTaskState(), XJTASK_FINISHED);
        EXPECT_EQ(t->getErrorMask(), c.mask);
        device.control(R"({"faults": {"createFile": {}}, "quota": null, "resetput": 0})");
        DeviceState s = device.state();
        EXPECT_EQ(s.count("createFile"), c.attempts);
        EXPECT_EQ(s.count("removeFile"), c.removed);
        EXPECT_EQ(t->getErrorCount(), int(t->getTaskErrors().size()));
        expectNoPartialFile(s, sizes);
    }
}

// A device whose createFile answers an id that would be other parts of the files URL to a device
// that decodes the path before it splits it: the id is refused (the file or folder counts as an
// error) and no upload ever goes to it.
TEST_F(ImportTask, HostileCreatedIdsNeverReachAnUploadURL) {
    const std::string top = dir_ / "hostile";
    fs::create_directories(top + "/sub");
    qbtest::writeFile(top + "/a.txt", "alpha");
    qbtest::writeFile(top + "/sub/b.txt", "beta");
    const char* hostile[] = {"../../11", "..\\\\..\\\\9", "..", "a/b", "x\\u0001y"};
    for (const char* id : hostile) {
        SCOPED_TRACE(id);
        importtest::DeviceDouble device;
        importtest::FixedServices services(device.api());
        device.control(R"({"answers": {"createFile": {"file": {"fileid": ")" + std::string(id) +
                       R"(", "filename": "made", "type": "0"}}}})");
        for (unsigned flags : {0u, unsigned(XJTASK_FLAG_FOLDERS)}) {
            auto t = task({"file://" + top}, "xxjqb://dev1:svc1:0", flags, nullptr, &services);
            ASSERT_EQ(t->runTask("tok-import"), 0);
            EXPECT_GT(t->getErrorCount(), 0) << flags;
        }
        EXPECT_TRUE(device.state().puts.empty());
    }
}

// The next file is made while this one's bytes go. When the run stops there (an error rule, a
// cancel), the file made ahead is removed and the one after it never made.
TEST_F(ImportTask, FileMadeAheadOfAStopIsRemoved) {
    const std::string src = dir_ / "ahead";
    fs::create_directories(src);
    for (const char* name : {"1.bin", "2.bin", "3.bin"})
        qbtest::writeFile(src + "/" + name, std::string(5 << 20, name[0]));
    struct Case {
        const char* what;
        bool cancel;     // cancel while the first PUT is held, else the first file is refused
        unsigned state;  // the run's end
        int kept;        // files left on the device
    } cases[] = {
        {"no space for the first file", false, XJTASK_FINISHED, 0},
        {"canceled while the first file goes", true, XJTASK_CANCELED, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        importtest::DeviceDouble device;
        importtest::FixedServices services(device.api());
        if (!c.cancel) services.space_ = 1 << 20;
        if (c.cancel) device.control(R"({"holdput": 1})");
        auto t = task({"file://" + src}, "xxjqb://dev1:svc1:0", XJTASK_FLAG_CONTENTSONLY, nullptr,
                      &services);
        std::thread worker([&] { t->runTask("tok-import"); });
        if (c.cancel) {
            // Held: the first file's bytes are at the device; wait until the next is made.
            bool ahead = false;
            for (int i = 0;
                 i < 6000 && !(ahead = device.holding() && device.state().count("createFile") == 2);
                 ++i)
                usleep(10000);
            EXPECT_TRUE(ahead);
            t->cancelTask();
            device.control(R"({"release": true})");
        }
        worker.join();
        EXPECT_EQ(t->getTaskState(), c.state);
        DeviceState s = device.state();
        // The walk's order is the folder's: the first file sent and the one made ahead of the
        // stop are any two of the three, and the third is never made.
        EXPECT_EQ(s.count("createFile"), 2);
        EXPECT_EQ(s.count("removeFile"), 2 - c.kept);
        int kept = 0;
        for (const auto& f : s.files) {
            if (DeviceState::get(f, "type") != "0") continue;
            ++kept;
            EXPECT_EQ(device.download(DeviceState::get(f, "fileid")),
                      qbtest::readFile(src + "/" + DeviceState::get(f, "filename")));
        }
        EXPECT_EQ(kept, c.kept);
    }
}

// The threads that wrote each file's "Sending Stream" line, from every thread of the process.
class SendingThreads {
  public:
    SendingThreads() : level_(zrlog__getLevel()) {
        zrlog__setLevel(ZRLOG_INFO);
        zrlog__setSink(&SendingThreads::sink, this);
    }
    ~SendingThreads() {
        zrlog__removeSink(&SendingThreads::sink, this);
        zrlog__setLevel(level_);
    }
    std::vector<pid_t> tids() {
        std::lock_guard<std::mutex> lock(mutex_);
        return tids_;
    }

  private:
    static void sink(void* context, const char*, int, const char* format, va_list) {
        if (strncmp(format, "Sending Stream ", 15) != 0) return;
        auto* self = static_cast<SendingThreads*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->tids_.push_back(gettid());
    }
    int level_;
    std::mutex mutex_;
    std::vector<pid_t> tids_;
};

// Every file of a run goes out on the same sending thread (not the walk's, not one started per
// file), and that thread ends with the walk.
TEST_F(ImportTask, FilesOfARunGoOnOneSendingThread) {
    const std::string src = dir_ / "onethread";
    fs::create_directories(src);
    for (int i = 0; i < 4; ++i)
        qbtest::writeFile(src + "/" + std::to_string(i) + ".bin", std::string(1000 + i, 'a' + i));
    auto t = task({"file://" + src}, "xxjqb://dev1:svc1:0", XJTASK_FLAG_CONTENTSONLY);
    std::vector<pid_t> tids;
    {
        SendingThreads seen;
        ASSERT_EQ(t->runTask("tok-import"), 0);
        tids = seen.tids();
    }
    EXPECT_EQ(t->getErrorCount(), 0);
    EXPECT_EQ(t->getCurrentFileIndex(), 4);
    ASSERT_EQ(tids.size(), 4u);
    EXPECT_EQ(std::set<pid_t>(tids.begin(), tids.end()).size(), 1u);
    EXPECT_NE(tids[0], gettid());
    EXPECT_EQ(qbtest::threadsNamedOnceAt("IMPSEND", 0), 0);
    DeviceState s = device_.state();
    for (int i = 0; i < 4; ++i) {
        const std::string name = std::to_string(i) + ".bin";
        EXPECT_EQ(device_.download(s.idOf(name)), std::string(1000 + i, 'a' + i)) << name;
    }
}

// A run sends what sending its files one after the other sends: the same calls with the same
// arguments in the same order, and the same bytes.
TEST_F(ImportTask, RunEqualsFilesSentOneByOne) {
    const std::string src = dir_ / "mixed";
    fs::create_directories(src);
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i) {
        const std::string stem = src + "/" + std::to_string(10 + i);
        if (i % 3 == 0) {
            importtest::writePhoto(stem + ".jpg", 40 + i, 30);
            names.push_back(std::to_string(10 + i) + ".jpg");
        } else {
            qbtest::writeFile(stem + (i % 3 == 1 ? ".txt" : ".bin"),
                              std::string(1000 * i, 'a' + i));
            names.push_back(std::to_string(10 + i) + (i % 3 == 1 ? ".txt" : ".bin"));
        }
    }
    auto t = task({"file://" + src}, "xxjqb://dev1:svc1:0",
                  XJTASK_FLAG_CONTENTSONLY | XJTASK_FLAG_WHOLEFILES);
    ASSERT_EQ(t->runTask("tok-import"), 0);
    EXPECT_EQ(t->getErrorCount(), 0);
    EXPECT_EQ(t->getCurrentFileIndex(), 12);

    importtest::DeviceDouble serial;
    importtest::FixedServices services(serial.api());
    for (const std::string& name : names) {
        XJImportFileRequest r;
        r.valtoken = "tok-import";
        r.deviceId = "dev1";
        r.serviceId = "svc1";
        r.parentId = "0";
        r.flags = XJTASK_FLAG_CONTENTSONLY | XJTASK_FLAG_WHOLEFILES;
        r.services = &services;
        ASSERT_EQ(XJClientImportTask__importFile(&r, (src + "/" + name).c_str()), 0) << name;
    }

    const DeviceState a = device_.state(), b = serial.state();
    // In name order: the run walks in the folder's order.
    auto calls = [](const DeviceState& s) {
        std::vector<std::pair<std::string, importtest::Record>> out;
        for (const auto& c : s.calls) out.emplace_back(c.method, c.args);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(calls(a), calls(b));
    ASSERT_EQ(a.puts.size(), b.puts.size());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string id = a.idOf(name);
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(device_.download(id), serial.download(b.idOf(name)));
        EXPECT_EQ(device_.download(id + "/tn"), serial.download(b.idOf(name) + "/tn"));
    }
}

TEST_F(ImportTask, OutOfSpaceRunGoesOnForLargeFilesUntilTheTenth) {
    // Files of 50 MiB with 20 MiB free: each is refused before any byte goes, and the run goes
    // on while fewer than ten were refused. Sparse files: nothing is read.
    const std::string src = dir_ / "large";
    fs::create_directories(src);
    for (int i = 0; i < 12; ++i) {
        const std::string path = src + "/" + std::to_string(10 + i) + ".bin";
        qbtest::writeFile(path, "");
        fs::resize_file(path, 50 << 20);
    }
    services_.space_ = 20 << 20;
    auto t = task({"file://" + src}, "xxjqb://dev1:svc1:0", XJTASK_FLAG_CONTENTSONLY);
    ASSERT_EQ(t->runTask("tok-import"), 0);
    EXPECT_EQ(t->getErrorMask(), unsigned(XJTASK_ERR_NOSPACE));
    EXPECT_EQ(t->getOutOfSpaceCount(), 10);
    DeviceState s = device_.state();
    // The eleventh was made while the tenth was refused, and removed when the run stopped.
    EXPECT_EQ(s.count("createFile"), 11);
    EXPECT_EQ(s.count("removeFile"), 11);
    EXPECT_TRUE(s.puts.empty());
}

TEST_F(ImportTask, RunAfterFailedRunCompletesWithoutDuplicates) {
    const std::string top = localTree();
    device_.control(R"({"resetput": 2})");
    services_.space_ = 1LL << 40;
    const unsigned flags = XJTASK_FLAG_FOLDERS | XJTASK_FLAG_SKIPSAME | XJTASK_FLAG_WHOLEFILES;
    auto t = task({"file://" + top}, "xxjqb://dev1:svc1:0", flags);
    ASSERT_EQ(t->runTask("tok-import"), 0);
    EXPECT_EQ(t->getErrorCount(), 1);
    ASSERT_EQ(t->runTask("tok-import"), 0);
    EXPECT_EQ(t->getErrorCount(), 0);
    DeviceState s = device_.state();
    for (const char* f : {"top/a.txt", "top/photo.jpg", "top/sub/b.bin", "top/.plain/z"}) {
        SCOPED_TRACE(f);
        const std::string id = s.idOf(f);  // empty when missing or doubled
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(device_.download(id), qbtest::readFile(dir_ / f));
    }
}

TEST_F(ImportTask, NoValtokenAndUnreadableSourcesSetTheirBits) {
    localTree();
    class NoToken : public importtest::FixedServices {
      public:
        using FixedServices::FixedServices;
        std::string getValtoken() override { return ""; }
    } noToken(device_.api());
    auto t = task({"file://" + (dir_ / "top")}, "xxjqb://dev1:svc1:0", 0, nullptr, &noToken);
    ASSERT_EQ(t->runTask(nullptr), 0);
    EXPECT_EQ(t->getErrorMask(), unsigned(XJTASK_ERR_NOTAUTHORIZED));
    EXPECT_EQ(t->getErrorCount(), 1);
    auto missing =
        task({"file://" + (dir_ / "missing"), "xxjqb://nodevice:svc:0"}, "xxjqb://dev1:svc1:0", 0);
    ASSERT_EQ(missing->runTask("tok-import"), 0);
    EXPECT_EQ(missing->getErrorMask(), unsigned(XJTASK_ERR_UNREADABLE));
    EXPECT_EQ(missing->getErrorCount(), 2);
    EXPECT_EQ(device_.state().count("createFile"), 0);
}

TEST_F(ImportTask, CanceledRunEndsCanceled) {
    auto t = task({"file://" + localTree()}, "xxjqb://dev1:svc1:0", 0);
    ASSERT_EQ(t->cancelTask(), 0);
    ASSERT_EQ(t->runTask("tok-import"), 0);
    EXPECT_EQ(t->getTaskState(), XJTASK_CANCELED);
    EXPECT_EQ(device_.state().count("createFile"), 0);
}

TEST_F(ImportTask, ProgressIsReadableWhileTheWorkerWaitsOnTheDevice) {
    const std::string src = dir_ / "one";
    fs::create_directories(src);
    qbtest::writeFile(src + "/one.bin", std::string(1 << 20, 'o'));
    device_.control(R"({"holdput": 1})");
    auto t = task({"file://" + src}, "xxjqb://dev1:svc1:0", XJTASK_FLAG_CONTENTSONLY);
    std::thread worker([&] { t->runTask("tok-import"); });
    bool held = false;
    for (int i = 0; i < 6000 && !(held = device_.holding()); ++i) usleep(10000);
    EXPECT_TRUE(held);
    // The worker now waits for the device's answer: a snapshot must not wait for it.
    auto snapshot = std::async(std::launch::async, [&] {
        XJClientTaskProgress p;
        t->getTaskProgress(&p);
        return p;
    });
    const bool answered = snapshot.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    device_.control(R"({"release": true})");
    const XJClientTaskProgress p = snapshot.get();
    worker.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(p.currentProgress, 100);
    EXPECT_EQ(p.progressState, XJTASK_PROGRESS_SENDING_ORIGINAL);
    EXPECT_EQ(XJClientTask__uriText(p.currentSource.get()), "file://" + src + "/one.bin");
    EXPECT_EQ(t->getErrorCount(), 0);
    EXPECT_EQ(device_.download(device_.state().idOf("one.bin")),
              qbtest::readFile(src + "/one.bin"));
}

// ---- exported folders ---------------------------------------------------------------------------

// An exported folder on the double: album/{a.txt, deep/b.bin, .xjdata/c}.
void exportedTree(importtest::DeviceDouble* device, const std::string& b) {
    const std::string a = "alpha", c = "hidden";
    device->add("d1", "0", "album", nullptr);
    device->add("f1", "d1", "a.txt", &a);
    device->add("d2", "d1", "deep", nullptr);
    device->add("f2", "d2", "b.bin", &b);
    device->add("d3", "d1", ".xjdata", nullptr);
    device->add("f3", "d3", "c", &c);
}

TEST_F(ImportTask, ExportedFolderIntoSecondEngine) {
    qbtest::SecondEngine engine;
    ASSERT_FALSE(engine.serviceId().empty()) << engine.output();
    std::string b(3 << 20, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = char((i * 7) ^ (i >> 11));
    exportedTree(&device_, b);
    opener_.add(engine.deviceId(),
                {engine.apiURL(), engine.filesURL(), engine.deviceId(), engine.serviceId()});
    importtest::FixedServices services(engine.apiURL());
    const std::string dest = "xxjqb://" + engine.deviceId() + ":" + engine.serviceId() + ":0";

    auto t = task({"xxjqb://dev1:svc1:d1"}, dest.c_str(), 0, nullptr, &services);
    ASSERT_EQ(t->runTask("tok-import"), 0);
    EXPECT_EQ(t->getErrorCount(), 0) << engine.output();
    EXPECT_EQ(t->getTotalFiles(), 2);
    const std::string shared = engine.sharedFolder();
    EXPECT_EQ(qbtest::readFile(shared + "/album/a.txt"), "alpha");
    EXPECT_EQ(qbtest::readFile(shared + "/album/deep/b.bin"), b);
    EXPECT_FALSE(fs::exists(shared + "/album/.xjdata"));

    // Contents only; a second run finds the folders there and leaves one copy of each file.
    auto contents = task({"xxjqb://dev1:svc1:d1"}, dest.c_str(),
                         XJTASK_FLAG_CONTENTSONLY | XJTASK_FLAG_SKIPSAME, nullptr, &services);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(contents->runTask("tok-import"), 0);
        EXPECT_EQ(contents->getErrorCount(), 0);
        EXPECT_EQ(qbtest::readFile(shared + "/deep/b.bin"), b);
        EXPECT_EQ(qbtest::readFile(shared + "/a.txt"), "alpha");
        EXPECT_EQ(std::distance(fs::directory_iterator(shared + "/deep"), fs::directory_iterator()),
                  1);
    }
}

TEST_F(ImportTask, FolderDeeperThanSixtyFourLevelsKeepsItsFiles) {
    // top/l1/l2/.../l70/deep.txt on the double, copied into "dest".
    const int depth = 70;
    std::string records = R"({"fileid": "t0", "parentid": "0", "filename": "top", "type": "1"})";
    for (int i = 1; i <= depth; ++i)
        records += R"(, {"fileid": "l)" + std::to_string(i) + R"(", "parentid": ")" +
                   (i == 1 ? std::string("t0") : "l" + std::to_string(i - 1)) +
                   R"(", "filename": "l)" + std::to_string(i) + R"(", "type": "1"})";
    device_.control(R"({"records": [)" + records + "]}");
    const std::string bytes = "at the bottom";
    device_.add("deep", "l" + std::to_string(depth), "deep.txt", &bytes);
    device_.add("dd", "0", "dest", nullptr);
    auto t = task({"xxjqb://dev1:svc1:t0"}, "xxjqb://dev2:svc2:dd", 0);
    ASSERT_EQ(t->runTask("tok-import"), 0);
    EXPECT_EQ(t->getErrorCount(), 0);
    std::string path = "dest/top";
    for (int i = 1; i <= depth; ++i) path += "/l" + std::to_string(i);
    const std::string id = device_.state().idOf(path + "/deep.txt");
    ASSERT_FALSE(id.empty());
    EXPECT_NE(id, "deep");
    EXPECT_EQ(device_.download(id), bytes);
}

TEST_F(ImportTask, ExportedErrorRulesUnderFaults) {
    // The double is both the source (dev1) and, under another name, the destination (dev2):
    // the faults hit only the destination's side. The folder "flat" is made in "dest" first,
    // then its three files are copied into it.
    const std::map<std::string, long long> sizes = {
        {"1.bin", 100000}, {"2.bin", 200000}, {"3.bin", 300000}};
    device_.add("d1", "0", "flat", nullptr);
    device_.add("dd", "0", "dest", nullptr);
    int n = 0;
    for (const auto& [name, size] : sizes) {
        const std::string bytes(size_t(size), char('a' + n));
        device_.add("s" + std::to_string(++n), "d1", name, &bytes);
    }
    struct Case {
        const char* what;
        const char* control;
        unsigned mask;
        int errors;
        int copies;  // files that arrive
    } cases[] = {
        {"no fault", "{}", 0, 0, 3},
        {"folder 817", R"({"faults": {"createFile": {"errorCode": "817"}}})", 0x2, 1, 0},
        {"folder 802", R"({"faults": {"createFile": {"errorCode": "802"}}})", 0x8, 1, 0},
        {"folder 606", R"({"faults": {"createFile": {"errorCode": "606"}}})", 0x10, 1, 0},
        {"folder 812", R"({"faults": {"createFile": {"errorCode": "812"}}})", 0x1, 1, 0},
        // A refused upload fails the copy with an I/O error, which ends the run; a cut one
        // fails that file alone.
        {"quota", R"({"quota": 650000})", 0x1, 1, 0},
        {"reset", R"({"resetput": 1})", 0x1, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        device_.control(c.control);
        auto t = task({"xxjqb://dev1:svc1:d1"}, "xxjqb://dev2:svc2:dd", 0);
        ASSERT_EQ(t->runTask("tok-import"), 0);
        device_.control(R"({"faults": {"createFile": {}}, "quota": null, "resetput": 0})");
        EXPECT_EQ(t->getErrorMask(), c.mask);
        EXPECT_EQ(t->getErrorCount(), c.errors);
        EXPECT_TRUE(t->getTaskErrors().empty());
        DeviceState s = device_.state();
        const auto copies = s.named("dd", "flat");
        int arrived = 0;
        for (const auto& f : s.files)
            if (!copies.empty() &&
                DeviceState::get(f, "parentid") == DeviceState::get(copies[0], "fileid"))
                ++arrived;
        EXPECT_EQ(arrived, c.copies);
        expectNoPartialFile(s, sizes);
        // Start the next case without the copies.
        for (const auto& f : copies) removeTree(DeviceState::get(f, "fileid"));
    }
}

}  // namespace
