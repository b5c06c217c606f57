// The older folder-sync engine against real peers: a shared folder on disk (the plain-folder VFS),
// the device double as the destination reached through the remote VFS, the cloud double over https
// for the owner's valtoken, the real background queue and the real qbmirror. Full syncs mirror the
// tree without the data folder, a change copies its folder, more than 21 changed folders make the
// run full, an abort ends a running qbmirror, a path beyond 384 bytes is refused with its log line;
// the catalogue's rows come over once, and a corrupt settings file is logged and skipped.
#include "client/xjimport/ktvfs_foldersyncmgr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "catalogue/ktvfs_fsdb.h"
#include "client/ktcore/ktvfs_bgq.h"
#include "client/xjimport/ktvfs_foldersync.h"
#include "client/xjimport/ktvfs_rpc.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "tests/net/http_exchange.h"
#include "tests/support/childpeer.h"
#include "tests/support/devicecloud.h"
#include "tests/support/logcapture.h"
#include "tests/support/nethelp.h"
#include "tests/support/testutil.h"
#include "tests/vfs/ktvfs_folder.h"

namespace foldersyncmgrtest {

const char kDevice[] = "foldersyncdevice0000000001";
const char kService[] = "svcdest";
// SetUp gives this token to the cloud double, the full-sync test expects it in the call to
// DeviceVFSManager, and the log captured there must not hold it.
const char kOwnerToken[] = "tok-owner-5c1e";

// Reaches the device double's service as a remote VFS, whatever device is asked for.
class DeviceVFSManager : public KTObjImpl<IKTVFSManager> {
  public:
    explicit DeviceVFSManager(int port) : port_(port) {}
    // Answers no interface query and leaves the out pointer untouched, so the object has to be
    // handed on as the IKTVFSManager it already is.
    int getifc(unsigned, void**) override { return ZR_ENOENT; }
    int getVFS(IKTVFS** out, const char* valtoken, const char* deviceId,
               const char* serviceId) override {
        // Kept before the VFS is made, so the token is on record even if the creation fails; a
        // null token reads as an empty string.
        seenToken = valtoken ? valtoken : "";
        const std::string base = "http://127.0.0.1:" + std::to_string(port_) + "/svc/";
        KTVFSRPCCredential credential{1, valtoken, nullptr};
        // Both URLs lie on the double's one port and differ in their last component: "api" takes
        // the calls, "files" the contents. Device and service ids pass through unchanged, which
        // leaves it to the double whether they matter.
        return KTVFSRPC__newWithURLs(out, &credential, nullptr, nullptr, deviceId, serviceId,
                                     nullptr, (base + "api").c_str(), (base + "files").c_str(),
                                     nullptr, KTVFSRPC_CLIENTTYPE);
    }
    // Holds the token of the latest getVFS call and has no lock, so it is read once the sync has
    // reached its up-to-date state.
    std::string seenToken;

  private:
    int port_;
};

// The plain-folder VFS with the catalogue's folder-sync rows beside it, as an older catalogue
// offers them.
class WithSyncRows : public KTObjImpl<IKTVFS, IKTVFSFolderSyncManagement> {
  public:
    // Takes a reference of its own on the inner VFS, so the caller's reference stays the caller's
    // to drop.
    WithSyncRows(IKTVFS* inner, std::vector<std::map<std::string, std::string>> rows)
        : inner_(KTRef<IKTVFS>::retain(inner)), rows_(std::move(rows)) {}
    // The object has two interface bases, so each answer is cast to the face asked for before it
    // becomes a void pointer; the plain object id is answered with the IKTVFS face. Without the
    // cast a caller could get a pointer to the wrong base.
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTVFS)
            return KTObj__answer(static_cast<IKTVFS*>(this), out);
        if (iid == KTTYPE_IID_IKTVFSFOLDERSYNCMANAGEMENT)
            return KTObj__answer(static_cast<IKTVFSFolderSyncManagement*>(this), out);
        // What comes back here is the inner VFS's own face, so calls made on it no longer pass
        // through this wrapper.
        return inner_->getifc(iid, out);
    }
    // Builds a fresh list on each call, one map per row in the order of the rows, and hands its
    // reference to the caller. With no rows it still returns 0 with an empty list, so an empty
    // catalogue is no error.
    int iterateFolderSyncs(IKTIter** out) override {
        ++iterations;
        KTRef<KTListIterator> list(
            new KTListIterator(nullptr, KTTYPE_IID_IKTMAP, KTLISTITER_OWNLIST, nullptr));
        for (const auto& row : rows_) {
            KTRef<KTMap> record(KTMap__new("foldersync", 0, 0, nullptr));
            for (const auto& [key, value] : row)
                record->setStringAtKey(key.c_str(), value.c_str(), 0);
            list->append(static_cast<IKTMap*>(record.get()));
        }
        *out = list.release();
        return 0;
    }
    // From here on each call goes to the inner VFS with its arguments unchanged, so a manager over
    // this wrapper works on the same files and ids as one over the plain folder.
    const char* getVFSType() override { return inner_->getVFSType(); }
    const char* getVFSID() override { return inner_->getVFSID(); }
    int lookupPath(KTVFSContext* c, unsigned f, char* m, unsigned n) override {
        return inner_->lookupPath(c, f, m, n);
    }
    int getFileByPath(const char* v, const char* p, unsigned f, IKTMetadataFile** d,
                      IKTMetadataFile** o, char* m, unsigned n) override {
        return inner_->getFileByPath(v, p, f, d, o, m, n);
    }
    int getFileByID(const char* v, const char* id, unsigned f, IKTMetadataFile** o) override {
        return inner_->getFileByID(v, id, f, o);
    }
    int createObject(const char* v, IKTMetadataFile* p, const char* n, int t, unsigned f, IKTMap* m,
                     IKTMetadataFile** o) override {
        return inner_->createObject(v, p, n, t, f, m, o);
    }
    int deleteObject(const char* v, IKTMetadataFile* p, IKTMetadataFile* o, unsigned f) override {
        return inner_->deleteObject(v, p, o, f);
    }
    int pushStream(KTVFSContext* c, IKTStream* s, int64_t o, int64_t n, int r,
                   IKTVFSProgressTracker* t) override {
        return inner_->pushStream(c, s, o, n, r, t);
    }
    int pushStream(const char* v, IKTMetadataFile* f, IKTStream* s, int64_t o, int64_t n, int r,
                   IKTVFSProgressTracker* t) override {
        return inner_->pushStream(v, f, s, o, n, r, t);
    }
    int pullStream(KTVFSContext* c, IKTStream* d, int64_t o, int64_t n, int r) override {
        return inner_->pullStream(c, d, o, n, r);
    }
    int pullStream(const char* v, IKTMetadataFile* f, IKTStream* d, int64_t o, int64_t n,
                   int r) override {
        return inner_->pullStream(v, f, d, o, n, r);
    }
    int copyObject(const char* v, IKTMetadataFile* s, IKTMetadataFile* d, const char* n, unsigned f,
                   IKTVFSProgressTracker* t, IKTMetadataFile** o) override {
        return inner_->copyObject(v, s, d, n, f, t, o);
    }
    int moveObject(const char* v, IKTMetadataFile* s, IKTMetadataFile* d, const char* n, unsigned f,
                   IKTVFSProgressTracker* t, IKTMetadataFile** o) override {
        return inner_->moveObject(v, s, d, n, f, t, o);
    }
    int openStream(IKTMetadataFile* f, unsigned fl, IKTStream** o) override {
        return inner_->openStream(f, fl, o);
    }
    int statFS(KTVFSStatFS* o) override { return inner_->statFS(o); }
    KTProperties* getVFSProperties() override { return inner_->getVFSProperties(); }
    IKTIter* prepareBulkResponse(IKTIter* f) override { return inner_->prepareBulkResponse(f); }

    // Tells whether a manager read the catalogue at all: one read over two starts in the migration
    // test, none beside a corrupt settings file. Atomic, so that it may be read whatever thread
    // did the counting.
    std::atomic<int> iterations{0};

  private:
    KTRef<IKTVFS> inner_;
    std::vector<std::map<std::string, std::string>> rows_;
};

// Polls until `done` holds; false after a minute (the failure guard of a loaded machine).
template <class F>
bool eventually(F done) {
    // 3000 rounds with a sleep of 20000 microseconds make 60 seconds, plus the time the checks
    // themselves take.
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        usleep(20000);
    }
    // One more look after the last sleep, so a condition that came true during it still counts.
    return done();
}

// A stopped queue lets a test post several changes before a run can take the first. The earlier
// state is received because the call hands it out, and is dropped with the local reference;
// callers assert on the returned code.
int pauseQueue(KTVFSBackgroundQueue* queue, bool paused) {
    KTRef<IKTStr> prior;
    return queue->setState("disk", paused ? "stopped" : "running", nullptr, prior.put());
}

// The peers every engine test runs against; the share holds "a.txt", "sub/b.txt" and a data
// folder of its own.
class FolderSyncEngine : public ::testing::Test {
  protected:
    // A failed ASSERT_ in here makes the test framework skip the test body but still run TearDown,
    // which is why TearDown checks its pointers.
    void SetUp() override {
        ASSERT_GT(device_.port(), 0);
        mkdir(share().c_str(), 0755);
        mkdir((share() + "/sub").c_str(), 0755);
        mkdir((share() + "/.xjdata").c_str(), 0755);
        qbtest::writeFile(share() + "/a.txt", "alpha");
        qbtest::writeFile(share() + "/sub/b.txt", "beta");
        // Gives the data folder some content, so that a run which did not leave it out would have
        // something to copy.
        qbtest::writeFile(share() + "/.xjdata/catalogue", "private");
        mkdir((dir_ / "install").c_str(), 0755);
        // settings() names this directory as the install directory, so the link puts the real
        // runner there under the name "qbmirror" without a copy.
        ASSERT_EQ(symlink(QBMIRROR_PROGRAM, (dir_ / "install/qbmirror").c_str()), 0);
        int status = 0;
        // Has to come before any sync is created: while the cloud has no owner token, a sync stays
        // uninitialized and keeps asking, as the credential test shows by setting it to null.
        cloud_.request("POST", "/__control/services",
                       std::string(R"({"ownertoken": ")") + kOwnerToken + "\"}", &status);
        ASSERT_EQ(status, 200);
        ASSERT_EQ(KTVFSFolder__new(folder_.put(), share().c_str(), "svcshare"), 0);
        ASSERT_EQ(KTVFSBackgroundQueue__new(queue_.put(), nullptr, loop_.em), 0);
        vfsManager_.reset(new DeviceVFSManager(device_.port()));
    }
    void TearDown() override {
        // The manager goes before the queue it was given, so no sync is left to use a queue that
        // is already down. In the migration test this is a second manager, the first having been
        // shut down by the test.
        if (manager_) manager_->shutdown();
        manager_.reset();
        if (queue_) queue_->shutdown();
    }

    std::string share() const { return dir_ / "share"; }
    // Makes a new record for each call, so a test can change one field, such as the retry time,
    // without touching the others. Plain http leads to the device double and the secure URL to the
    // cloud double.
    KTFolderSyncSettings settings() const {
        KTFolderSyncSettings s;
        s.svcurl = "http://127.0.0.1:" + std::to_string(device_.port()) + "/svc/api";
        s.svcurlsecure = cloud_.endpoint();
        s.deviceId = "thisdevice";
        s.mirror.installDir = dir_ / "install";
        return s;
    }
    // Stores the new manager in manager_, so a test that starts a second one shuts the first down
    // itself beforehand.
    int startManager(IKTVFS* vfs) {
        return KTVFSFolderSyncManager__new(manager_.put(), vfs, vfsManager_.get(), queue_.get(),
                                           settings(), loop_.em);
    }
    // A manager over the share with one sync of the whole share into the device's root, after
    // its first (full) run.
    void startSynced() {
        ASSERT_EQ(startManager(folder_.get()), 0);
        ASSERT_EQ(manager_->createFolderSync(sync_.put(), "0", kDevice, kService, "0", nullptr, 1,
                                             nullptr),
                  0);
        ASSERT_TRUE(eventually([&] { return sync_->getState() == KTFOLDERSYNC_UPTODATE; }))
            << "state " << sync_->getState();
    }
    std::string deviceState() {
        return nettest::httpExchange(device_.port(), "GET", "/__control").body;
    }
    // Searches the double's whole state as text. The quotes on both sides make it an exact name,
    // so "sub" does not match "subway", but a hit tells nothing of the folder that holds it; hence
    // the tests give their files distinct names.
    bool deviceHas(const std::string& name) {
        return deviceState().find("\"filename\": \"" + name + "\"") != std::string::npos;
    }
    void control(const std::string& json) {
        EXPECT_EQ(nettest::httpExchange(device_.port(), "POST", "/__control", {}, json).status,
                  200);
    }
    // What the catalogue posts when a file below `folder` was written.
    void written(const std::string& folder, const std::string& file) {
        // The ids of the plain folder are paths relative to the share, as in "sub" and
        // "sub/c.txt", with "0" for the share itself. Tests look at the sync's state or the log
        // right after this call, so they count on the event being delivered before it returns.
        KTRef<IKTVFSEventManager> events;
        ASSERT_EQ(folder_->getEventManager(events.put()), 0);
        events->postEvent(folder_.get(), folder.c_str(), file.c_str(), KTVFSEVENT_WRITTEN);
    }

    // Members are destroyed in reverse order: the references to sync, manager and queue go first,
    // then the loop and the two peers, and the directory they work in goes last. The cloud double
    // is built from dir_, so dir_ must stay above it.
    qbtest::TempDir dir_{"foldersyncmgr"};
    qbtest::DeviceCloud cloud_{dir_};
    qbtest::ChildPeer device_{{"python3", "-u", qbtest::fixturePath("device.py")}};
    nettest::Loop loop_;
    KTRef<KTVFSFolder> folder_;
    KTRef<KTVFSBackgroundQueue> queue_;
    KTRef<DeviceVFSManager> vfsManager_;
    KTRef<IKTFolderSyncManager> manager_;
    KTRef<IKTFolderSync> sync_;
};

TEST(FolderSyncTimeRange, DailyAndWeeklyWindowsAroundNow) {
    // Sets weekday, hour and minute and leaves the rest zero; weekday 0 is Sunday, so 3 is
    // Wednesday and 5 is Friday.
    auto at = [](int wday, int hour, int min) {
        struct tm t {};
        t.tm_wday = wday;
        t.tm_hour = hour;
        t.tm_min = min;
        return t;
    };
    struct Case {
        const char* what;
        // The fields run: kind, then hour, minute and weekday of the start, then the same of the
        // stop. {2, 9, 0, 1, 17, 0, 5} is thus a weekly range from Monday 9:00 to Friday 17:00,
        // and a daily range leaves both weekdays 0.
        KTFolderSyncTimeRange range;
        struct tm now;
        // Both ends belong to the range, to the minute: with a stop at 17:30, 17:30 is inside and
        // 17:31 outside. A daily stop before its start wraps over midnight, so 22:00 to 6:00 holds
        // 23:00 and 5:59 but not 12:00. The kind 7 row has a range of 9:00 to 9:00 on Monday, so
        // its Wednesday noon is active because of the kind, not the times.
        bool active;
    } cases[] = {
        {"none", {0, 0, 0, 0, 0, 0, 0}, at(3, 12, 0), true},
        {"daily inside", {1, 8, 0, 0, 17, 30, 0}, at(3, 12, 0), true},
        {"daily at its start", {1, 8, 0, 0, 17, 30, 0}, at(3, 8, 0), true},
        {"daily at its stop", {1, 8, 0, 0, 17, 30, 0}, at(3, 17, 30), true},
        {"daily after", {1, 8, 0, 0, 17, 30, 0}, at(3, 17, 31), false},
        {"daily before", {1, 8, 0, 0, 17, 30, 0}, at(3, 7, 59), false},
        {"overnight, evening", {1, 22, 0, 0, 6, 0, 0}, at(3, 23, 0), true},
        {"overnight, morning", {1, 22, 0, 0, 6, 0, 0}, at(3, 5, 59), true},
        {"overnight, midday", {1, 22, 0, 0, 6, 0, 0}, at(3, 12, 0), false},
        {"weekly Mon-Fri, Wednesday", {2, 9, 0, 1, 17, 0, 5}, at(3, 12, 0), true},
        {"weekly Mon-Fri, Sunday", {2, 9, 0, 1, 17, 0, 5}, at(0, 12, 0), false},
        {"weekly Mon-Fri, Friday evening", {2, 9, 0, 1, 17, 0, 5}, at(5, 18, 0), false},
        {"unknown kind counts as always", {7, 9, 0, 1, 9, 0, 1}, at(3, 12, 0), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KTFolderSync__isInActiveTimeRange(c.range, c.now), c.active) << c.what;
}

TEST_F(FolderSyncEngine, AFullSyncMirrorsTheTreeWithoutTheDataFolder) {
    // Starts before the sync exists, so that the token request and the first run are both in it,
    // and takes all threads because the run is not done on the test's own.
    qbtest::LogCapture log(ZRLOG_DEBUG, qbtest::LogCapture::kAllThreads);
    startSynced();
    EXPECT_TRUE(deviceHas("a.txt"));
    EXPECT_TRUE(deviceHas("sub"));
    EXPECT_TRUE(deviceHas("b.txt"));
    EXPECT_FALSE(deviceHas(".xjdata"));
    EXPECT_EQ(sync_->getProgress(), 100);
    EXPECT_EQ(vfsManager_->seenToken, kOwnerToken);
    // The sync was created with a null sub-device, which the log shows as an empty name.
    EXPECT_TRUE(log.saw("Attempting to get valtoken for subdevice ''"));
    EXPECT_TRUE(log.saw("Performing FULL SYNC '" + std::string(sync_->getID())));
    // The owner's valtoken never reaches the log.
    EXPECT_TRUE(log.saw("with valtoken 'XXXXXXXXXXXX'"));
    EXPECT_FALSE(log.saw(kOwnerToken));
    // The sync is in the settings file, and a second of the same ids is refused.
    std::vector<KTVFSFolderSyncRecord> saved;
    ASSERT_EQ(KTVFSFolderSync__readFile(KTVFSFolderSync__pathFor(share()), &saved), 0);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].syncId, sync_->getID());
    KTRef<IKTFolderSync> again;
    // Source, device, service, destination folder and sub-device are those of the first sync, and
    // that is enough for a refusal even though a new sync would get an id of its own.
    EXPECT_EQ(
        manager_->createFolderSync(again.put(), "0", kDevice, kService, "0", nullptr, 1, nullptr),
        ZR_EEXIST);
    EXPECT_TRUE(log.saw("createFolderSync failed: folder sync already exists!"));
}

TEST_F(FolderSyncEngine, AChangeQueuesItsFolderAndTheRunCopiesIt) {
    startSynced();
    // Opened after the first run has finished, so that a full sync found in it could come from the
    // change alone.
    qbtest::LogCapture log(ZRLOG_DEBUG, qbtest::LogCapture::kAllThreads);
    qbtest::writeFile(share() + "/sub/c.txt", "gamma");
    written("sub", "sub/c.txt");
    // The state must have left up-to-date by the time the event call returns; otherwise the wait
    // below could be satisfied by the state of the first run.
    EXPECT_NE(sync_->getState(), KTFOLDERSYNC_UPTODATE);
    ASSERT_TRUE(eventually([&] { return sync_->getState() == KTFOLDERSYNC_UPTODATE; }));
    EXPECT_TRUE(deviceHas("c.txt"));
    EXPECT_TRUE(log.saw("Performing SYNC '"));
    EXPECT_FALSE(log.saw("Performing FULL SYNC"));
    // A change outside the sync's folder is not its business.
    KTRef<IKTFolderSync> inner;
    ASSERT_EQ(
        manager_->createFolderSync(inner.put(), "sub", kDevice, kService, "0", "pad", 0, nullptr),
        0);
    // Waits until the second sync has begun to initialize; the log is then cleared, so the refusal
    // looked for below stems from the event that follows.
    ASSERT_TRUE(
        eventually([&] { return log.saw("Initializing SYNC '" + std::string(inner->getID())); }));
    log.clear();
    // The root is the parent of "sub", not a child, so the inner sync turns the event down, while
    // the outer sync over the whole share may still act on it.
    written("0", "a.txt");
    EXPECT_TRUE(
        log.saw("notifyVFSEvent: folder not child of given parent! childFileID: 0, "
                "parentFileID: sub"));
}

TEST_F(FolderSyncEngine, MoreThan21ChangedFoldersMakeTheNextRunFull) {
    startSynced();
    qbtest::LogCapture log(ZRLOG_DEBUG, qbtest::LogCapture::kAllThreads);
    // With the queue stopped no run can empty the list of changed folders between two events, so
    // the count reaches the limit however fast the machine is.
    ASSERT_EQ(pauseQueue(queue_.get(), true), 0);
    // Runs from 0 to 21, which makes 22 folders, m100 to m121. The first 21 fit; the check before
    // the last event shows that they raised no overflow, and the 22nd event does.
    for (int i = 0; i <= KTFOLDERSYNC_CHANGED_MAX; ++i) {
        const std::string name = "m" + std::to_string(100 + i);
        mkdir((share() + "/" + name).c_str(), 0755);
        qbtest::writeFile(share() + "/" + name + "/f.txt", name);
        if (i == KTFOLDERSYNC_CHANGED_MAX) {
            EXPECT_FALSE(log.saw("Changed files queue max exceeded")) << "after 21";
        }
        written(name, name + "/f.txt");
    }
    EXPECT_TRUE(log.saw("Changed files queue max exceeded - indicate we need a FULL SYNC for [" +
                        std::string(sync_->getID()) + "] user [] from [0]"));
    ASSERT_EQ(pauseQueue(queue_.get(), false), 0);
    ASSERT_TRUE(eventually([&] {
        return sync_->getState() == KTFOLDERSYNC_UPTODATE && log.saw("Signaling that the syncing");
    }));
    EXPECT_TRUE(log.saw("Performing FULL SYNC"));
    // The first and the last folder: a run that copied just the 21 listed ones would leave m121
    // out.
    EXPECT_TRUE(deviceHas("m100"));
    EXPECT_TRUE(deviceHas("m121"));
}

TEST_F(FolderSyncEngine, AbortEndsARunningSync) {
    qbtest::LogCapture log(ZRLOG_DEBUG, qbtest::LogCapture::kAllThreads);
    // Makes the double hold back one upload, which keeps the runner busy for as long as the test
    // needs. startSynced cannot be used here, as it waits for a run that ends.
    control(R"({"holdput": 1})");
    ASSERT_EQ(startManager(folder_.get()), 0);
    ASSERT_EQ(
        manager_->createFolderSync(sync_.put(), "0", kDevice, kService, "0", nullptr, 1, nullptr),
        0);
    // A held upload proves that the runner is at work, so what gets aborted is a running transfer
    // and not a sync still waiting for its turn.
    ASSERT_TRUE(eventually([&] { return deviceState().find("\"held\"") != std::string::npos; }));
    EXPECT_EQ(sync_->getState(), KTFOLDERSYNC_SYNCING);
    std::atomic<bool> returned{false};
    // Disabling is expected to wait for the run to end, so it gets a thread of its own; if the
    // abort failed, the test could still notice and let the upload go.
    std::thread disabler([&] {
        sync_->setEnabled(0);
        returned = true;
    });
    const bool ended = eventually([&] { return returned.load(); });
    // The release comes before the join whatever the result, so that a run which ignored the abort
    // can finish and the join does not hang. The assertion waits until after the join, because
    // destroying a thread that is still joinable ends the process.
    control(R"({"release": true})");
    disabler.join();
    ASSERT_TRUE(ended) << "the abort did not end the run";
    EXPECT_NE(sync_->getState(), KTFOLDERSYNC_SYNCING);
    // The runner was stopped, not left to fail on its own.
    EXPECT_TRUE(log.saw("Sync was cancelled - Breaking qbmirror parse loop!"));
    const std::string id = sync_->getID();
    EXPECT_TRUE(log.saw("FolderSync id: " + id + " is aborting..."));
    EXPECT_TRUE(log.saw("  ++ FolderSync id: " + id + " aborted."));
    EXPECT_FALSE(sync_->isEnabled());
}

TEST_F(FolderSyncEngine, APathBeyond384BytesIsRefusedWithItsLogLine) {
    startSynced();
    qbtest::LogCapture log(ZRLOG_DEBUG, qbtest::LogCapture::kAllThreads);
    // Three components with two slashes: 127 + 1 + 127 + 1 + 128 is 384, the longest path
    // accepted, and a last part of 129 gives 385. The path is split because file systems commonly
    // limit one name to 255 bytes.
    const std::string a(127, 'a'), b(127, 'b');
    struct Case {
        std::string last;
        bool copied;
    } cases[] = {{std::string(128, 'c'), true}, {std::string(129, 'd'), false}};
    // Holds the run back until both folders are listed, so the accepted and the refused one are
    // met with the queue released once.
    ASSERT_EQ(pauseQueue(queue_.get(), true), 0);
    for (const Case& c : cases) {
        const std::string relative = a + "/" + b + "/" + c.last;
        ASSERT_EQ(relative.size(), c.copied ? 384u : 385u);
        std::filesystem::create_directories(share() + "/" + relative);
        qbtest::writeFile(share() + "/" + relative + "/f.txt", "deep");
        written(relative, relative + "/f.txt");
    }
    ASSERT_EQ(pauseQueue(queue_.get(), false), 0);
    // One refused folder is enough to put the sync into its error state, yet the other folder is
    // still copied, as the checks below show.
    ASSERT_TRUE(eventually([&] { return sync_->getState() == KTFOLDERSYNC_ERROR; }));
    for (const Case& c : cases) {
        EXPECT_EQ(deviceHas(c.last), c.copied) << c.last.size();
        EXPECT_EQ(
            log.saw("Folder Sync failed on a path that exceeded the 384 max size! srcFolder: " + a +
                    "/" + b + "/" + c.last + ","),
            !c.copied)
            << c.last.size();
    }
}

// Without the owner's valtoken the sync waits on the queue and asks again; once the cloud hands
// one out, the sync starts.
TEST_F(FolderSyncEngine, ASyncWithoutCredentialAsksAgainUntilItGetsOne) {
    int status = 0;
    // Takes away the token that SetUp handed out, before any sync asks for it.
    cloud_.request("POST", "/__control/services", R"({"ownertoken": null})", &status);
    ASSERT_EQ(status, 200);
    qbtest::LogCapture log(ZRLOG_DEBUG, qbtest::LogCapture::kAllThreads);
    KTFolderSyncSettings s = settings();
    // Shortens the wait between two attempts to 50 milliseconds for this test's manager alone.
    s.msInitRetry = 50;
    ASSERT_EQ(KTVFSFolderSyncManager__new(manager_.put(), folder_.get(), vfsManager_.get(),
                                          queue_.get(), s, loop_.em),
              0);
    ASSERT_EQ(
        manager_->createFolderSync(sync_.put(), "sub", kDevice, kService, "0", "kid", 1, nullptr),
        0);
    // The first refusal has to be seen before the token is put back; otherwise the sync might get
    // it at once and no second attempt would be tested.
    ASSERT_TRUE(eventually(
        [&] { return log.saw("Failed to obtain valtoken for subdevice 'kid'! result: -801"); }));
    EXPECT_EQ(sync_->getState(), KTFOLDERSYNC_UNINITIALIZED);
    // Nothing tells the manager about the new token, so the sync reaches up-to-date through its
    // own next attempt.
    cloud_.request("POST", "/__control/services",
                   std::string(R"({"ownertoken": ")") + kOwnerToken + "\"}", &status);
    ASSERT_TRUE(eventually([&] { return sync_->getState() == KTFOLDERSYNC_UPTODATE; }));
    // The source is "sub", so its file arrives in the device's root, while "a.txt" lies outside
    // the source and must not appear.
    EXPECT_TRUE(deviceHas("b.txt"));
    EXPECT_FALSE(deviceHas("a.txt"));
}

// Deletion takes the sync out of the manager and out of the settings file; the lookups follow the
// sub-device filter.
TEST_F(FolderSyncEngine, DeletionTakesTheSyncOutOfTheFile) {
    startSynced();
    const std::string id = sync_->getID();
    KTRef<IKTFolderSync> found;
    // A sync made without a sub-device is not found under "kid" but is found under the empty name.
    // The deletion follows the same filter, and a refused deletion leaves the sync in place for
    // the next call.
    EXPECT_EQ(manager_->getFolderSync(found.put(), id.c_str(), "kid"), ZR_ENOENT);
    EXPECT_EQ(manager_->getFolderSync(found.put(), id.c_str(), ""), 0);
    EXPECT_EQ(manager_->deleteFolderSync(id.c_str(), "kid"), ZR_ENOENT);
    EXPECT_EQ(manager_->deleteFolderSync(id.c_str(), nullptr), 0);
    EXPECT_EQ(manager_->getFolderSync(found.put(), id.c_str(), nullptr), ZR_ENOENT);
    // Begins with one blank record, so that an empty result shows the reader cleared the list and
    // not merely that it added nothing.
    std::vector<KTVFSFolderSyncRecord> saved{KTVFSFolderSyncRecord()};
    ASSERT_EQ(KTVFSFolderSync__readFile(KTVFSFolderSync__pathFor(share()), &saved), 0);
    EXPECT_TRUE(saved.empty());
    // A change after the deletion reaches no sync.
    qbtest::LogCapture log(ZRLOG_DEBUG, qbtest::LogCapture::kAllThreads);
    written("sub", "sub/b.txt");
    EXPECT_FALSE(log.saw("Performing"));
    // The test's reference keeps the object alive after the deletion, but it can no longer be
    // switched on.
    EXPECT_EQ(sync_->setEnabled(1), ZR_EBADSTATE);
}

TEST_F(FolderSyncEngine, CatalogueRowsComeOverOnceNotTwice) {
    // Both rows are disabled, so no run starts and just the takeover is tested. The text "(NULL)"
    // stands for no sub-device and must come out as an empty name.
    const std::vector<std::map<std::string, std::string>> rows = {
        {{"srcfileid", "0"},
         {"dstfileid", "0"},
         {"dstdeviceid", kDevice},
         {"dstserviceid", kService},
         {"isenabled", "0"},
         {"subdevid", "(NULL)"}},
        {{"srcfileid", "sub"},
         {"dstfileid", "0"},
         {"dstdeviceid", kDevice},
         {"dstserviceid", kService},
         {"isenabled", "0"},
         {"subdevid", "kid"}},
    };
    KTRef<WithSyncRows> catalogue(new WithSyncRows(folder_.get(), rows));
    // Lists the manager's syncs as "source|sub-device|on or off", with null for both filters so
    // that the row of "kid" is included too.
    auto syncs = [&] {
        std::vector<std::string> out;
        KTRef<IKTIter> list;
        EXPECT_EQ(manager_->listFolderSyncs(list.put(), nullptr, nullptr), 0);
        for (;;) {
            // Set anew in each round, because getNext receives it by address and may change it.
            unsigned tag = KTTYPE_IID_IKTFOLDERSYNC;
            void* value = nullptr;
            if (!list || list->getNext(&tag, &value) != 0) break;
            // Takes over the reference that getNext handed out, so it is dropped at the end of the
            // round.
            KTRef<IKTFolderSync> sync(static_cast<IKTFolderSync*>(value));
            out.push_back(std::string(sync->getSrcFileID()) + "|" + sync->getSubDevID() + "|" +
                          (sync->isEnabled() ? "on" : "off"));
        }
        return out;
    };
    const std::vector<std::string> expected = {"0||off", "sub|kid|off"};
    {
        qbtest::LogCapture log(ZRLOG_DEBUG, qbtest::LogCapture::kAllThreads);
        ASSERT_EQ(startManager(catalogue.get()), 0);
        EXPECT_EQ(syncs(), expected);
        EXPECT_TRUE(log.saw(std::string(" -- MIGRATED FolderSync from FSDB. Source: [sub] "
                                        "Destination: [") +
                            kDevice + ":" + kService + ":0] SubDevID: [kid]"));
        // Shut down inside the block, before the settings file is read and before a second manager
        // starts over the same share.
        manager_->shutdown();
    }
    std::vector<KTVFSFolderSyncRecord> saved;
    ASSERT_EQ(KTVFSFolderSync__readFile(KTVFSFolderSync__pathFor(share()), &saved), 0);
    EXPECT_EQ(saved.size(), 2u);
    // A new capture, so the MIGRATED lines of the first start cannot be taken for lines of the
    // second.
    qbtest::LogCapture log(ZRLOG_DEBUG, qbtest::LogCapture::kAllThreads);
    ASSERT_EQ(startManager(catalogue.get()), 0);
    EXPECT_EQ(syncs(), expected);
    // Still the one read of the first start: the second manager gave the same list out of the
    // settings file.
    EXPECT_EQ(catalogue->iterations.load(), 1);
    EXPECT_TRUE(
        log.saw("FolderSyncManager not migrating from FSDB because .xjfoldersync is present."));
    EXPECT_FALSE(log.saw("MIGRATED"));
}

TEST_F(FolderSyncEngine, ACorruptSettingsFileIsLoggedAndSkipped) {
    mkdir((share() + "/.xjdata").c_str(), 0755);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // bytes are on disk before the manager starts.
    std::ofstream(KTVFSFolderSync__pathFor(share()), std::ios::binary)
        << "\xff\xff\xff\xff\x01garbage";
    // One row that would come over if the catalogue were read, so the empty list below shows that
    // a settings file which cannot be parsed still counts as present.
    const std::vector<std::map<std::string, std::string>> rows = {{{"srcfileid", "0"}}};
    KTRef<WithSyncRows> catalogue(new WithSyncRows(folder_.get(), rows));
    qbtest::LogCapture log(ZRLOG_DEBUG, qbtest::LogCapture::kAllThreads);
    // The bad file does not stop the start: the manager is created with code 0 and simply has no
    // syncs.
    ASSERT_EQ(startManager(catalogue.get()), 0);
    EXPECT_TRUE(log.saw("Failed to fetch folder syncs from disk!! Couldn't parse file stream!"));
    KTRef<IKTIter> list;
    ASSERT_EQ(manager_->listFolderSyncs(list.put(), nullptr, nullptr), 0);
    unsigned tag = KTTYPE_IID_IKTFOLDERSYNC;
    void* value = nullptr;
    // The list itself is handed out, and its very first getNext reports the end.
    EXPECT_NE(list->getNext(&tag, &value), 0);
    EXPECT_EQ(catalogue->iterations.load(), 0);
}

}  // namespace foldersyncmgrtest
