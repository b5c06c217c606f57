// The service manager with the real multiplexer, real catalogues and the HTTP server on loopback:
// shared folders become services under "/svc/xpl/<id>/", the saved list in a property store in a
// temporary folder brings them back with the same ids after a restart, and a removed folder's
// requests answer 404 while the others keep serving.
#include "client/ktcore/ktcoremgr.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "runtime/zrerror.h"
#include "tests/client/ktcore/coremgr_fixture.h"
#include "tests/support/eventrecorder.h"

namespace {

using coremgrtest::CoreMgrTest;

// Two folders are served through their own services; after a restart the same ids serve the
// same files; removing one folder stops its service while the other keeps serving.
TEST_F(CoreMgrTest, FoldersServedAndRestoredWithTheSameIds) {
    start();
    const std::string idA = add(folderA.path(), "Music");
    const std::string idB = add(folderB.path(), "Photos");
    ASSERT_EQ(idA.size(), 22u);
    ASSERT_EQ(idB.size(), 22u);
    EXPECT_NE(idA, idB);
    EXPECT_NE(qbtest::readFile(folderA / ".xjid").find("diskid=" + idA), std::string::npos);

    const std::string a = upload(idA, "a.txt", "alpha");
    const std::string b = upload(idB, "b.txt", "bravo");
    EXPECT_EQ(qbtest::readFile(folderA / "a.txt"), "alpha");
    EXPECT_EQ(get("/svc/xpl/" + idA + "/files/" + a).body, "alpha");
    // One service's file ids mean nothing to another.
    EXPECT_EQ(get("/svc/xpl/" + idB + "/files/" + a).status, 404);
    nettest::HttpReply api = get("/svc/xpl/" + idB + "/api/json/getFile?fileid=" + b);
    EXPECT_EQ(api.status, 200) << api.body;
    EXPECT_NE(api.body.find("b.txt"), std::string::npos) << api.body;
    EXPECT_NE(get("/svc/xpl/" + idB + "/api/json/getFile?fileid=" + a).status, 200);
    EXPECT_EQ(node->names(), (std::vector<std::string>{"Music", "Photos"}));

    restart();
    EXPECT_EQ(value("vfsdir0"), "Music," + folderA.path());
    EXPECT_EQ(value("vfsdir1"), "Photos," + folderB.path());
    KTRef<IKTPluggedVFSData> found;
    ASSERT_EQ(mgr->findById(found.put(), idA.c_str()), 0);
    EXPECT_STREQ(found->getPath(), folderA.path().c_str());
    ASSERT_EQ(mgr->findByPath(found.put(), folderB.path().c_str()), 0);
    EXPECT_EQ(found->getId(), idB);
    EXPECT_EQ(get("/svc/xpl/" + idA + "/files/" + a).body, "alpha");
    EXPECT_EQ(get("/svc/xpl/" + idB + "/files/" + b).body, "bravo");

    EXPECT_EQ(mgr->removeService(folderA.path().c_str()), 0);
    EXPECT_EQ(mgr->removeService(folderA.path().c_str()), ZR_ENOENT);
    EXPECT_EQ(get("/svc/xpl/" + idA + "/files/" + a).status, 404);
    EXPECT_EQ(get("/svc/xpl/" + idA + "/api/json/getFile?fileid=" + a).status, 404);
    EXPECT_EQ(get("/svc/xpl/" + idB + "/files/" + b).body, "bravo");
    EXPECT_EQ(mgr->findById(nullptr, idA.c_str()), ZR_ENOENT);
    EXPECT_EQ(mgr->saveFolders(), 0);
    EXPECT_EQ(value("vfsdir0"), "Photos," + folderB.path());
    EXPECT_EQ(value("vfsdir1"), "<none>");
}

// What a restore makes of saved values: no comma, commas in the name or the path, a folder that
// is gone, keys beyond vfsdir63; the next save writes the survivors from vfsdir0 on.
TEST_F(CoreMgrTest, RestoreReadsSavedValues) {
    qbtest::TempDir comma;
    const std::string commaPath = comma / "x,y";
    std::filesystem::create_directories(commaPath);
    store->setString("vfsdir0", "nocomma");
    store->setString("vfsdir1", std::string("a,b," + folderA.path()).c_str());
    store->setString("vfsdir2", "Gone,/nonexistent/quillbox/folder");
    store->setString("vfsdir5", std::string("Comma," + commaPath).c_str());
    store->setString("vfsdir64", std::string("Late," + folderB.path()).c_str());
    start();
    EXPECT_EQ(mgr->findByPath(nullptr, folderA.path().c_str()), 0);
    EXPECT_EQ(mgr->findByPath(nullptr, commaPath.c_str()), 0);
    EXPECT_EQ(mgr->findByPath(nullptr, folderB.path().c_str()), ZR_ENOENT);
    EXPECT_EQ(node->names(), (std::vector<std::string>{"a,b", "Comma"}));
    EXPECT_EQ(mgr->saveFolders(), 0);
    const std::map<std::string, std::string> expected = {
        {"vfsdir0", "a,b," + folderA.path()},
        {"vfsdir1", "Comma," + commaPath},
        {"vfsdir2", "<none>"},
        {"vfsdir5", "<none>"},
        {"vfsdir63", "<none>"},
    };
    for (const auto& [key, text] : expected) EXPECT_EQ(value(key.c_str()), text) << key;
    // The service in `comma` writes there until it stops, and `comma` goes before TearDown.
    mgr->shutdown();
    mgr.reset();
}

// A manager let go right after its creation: the start-up timer may fire, queue the restore and
// see it finish while the owner shuts the manager down and drops it.
TEST_F(CoreMgrTest, DroppedRightAfterCreationWhileTheRestoreRuns) {
    const KTCoreManagerSettings settings = defaultSettings();
    for (int i = 0; i < 1500; ++i) {
        ASSERT_EQ(KTCoreManager__new(mgr.put(), nullptr, mux.get(), nullptr, nullptr,
                                     server.loop_.em, server.pool, node.get(), &settings),
                  0);
        if (i % 2) mgr->TEST_waitForRestore();
        mgr->shutdown();
        mgr.reset();
    }
}

// The ".xjid" file: an unnamed folder is served but not saved; a "servicename" there names the
// service while the saved list keeps the name it was added with; a re-index keeps id and name.
TEST_F(CoreMgrTest, DiskFileNamesAndReindex) {
    start();
    qbtest::writeFile(folderB / ".xjid", "servicename=Holiday\n");
    const std::string idA = add(folderA.path(), nullptr);
    const std::string idB = add(folderB.path(), "Photos");
    EXPECT_EQ(node->names(), (std::vector<std::string>{"", "Holiday"}));
    EXPECT_NE(qbtest::readFile(folderB / ".xjid").find("diskid=" + idB), std::string::npos);
    const std::string a = upload(idA, "a.txt", "alpha");
    EXPECT_EQ(get("/svc/xpl/" + idA + "/files/" + a).body, "alpha");

    EXPECT_EQ(mgr->reindexService(idB.c_str()), 0);
    EXPECT_EQ(mgr->reindexService("no-such-id"), ZR_ENOENT);
    EXPECT_EQ(mgr->saveFolders(), 0);
    EXPECT_EQ(value("vfsdir0"), "Photos," + folderB.path());
    EXPECT_EQ(value("vfsdir1"), "<none>");
    // The rebuilt catalogue serves under the same id.
    EXPECT_EQ(get("/svc/xpl/" + idB + "/api/json/getVersion").status, 200);
    EXPECT_EQ(mgr->addService(nullptr, nullptr, 0, "x", nullptr), ZR_EINVAL);
    EXPECT_EQ(mgr->addService(folderA.path().c_str(), nullptr, 0, "Again", nullptr), ZR_EEXIST);
}

}  // namespace

namespace {

// The messages a service carries, as "<code> <description>".
std::vector<std::string> messagesOf(KTSVCMultiplex* mux, const std::string& id) {
    std::vector<std::string> out;
    KTRef<IKTSVCMuxService> entry;
    KTRef<IKTExportedService> details;
    if (mux->getService(entry.put(), id.c_str()) != 0 || entry->getDetails(details.put()) != 0)
        return {"<no service>"};
    KTRef<IKTIter> it;
    if (details->getMessages(it.put()) != 0) return out;
    unsigned type = KTTYPE_ANY;
    void* value = nullptr;
    for (; it->getNext(&type, &value) == 0 && value; type = KTTYPE_ANY, value = nullptr) {
        KTRef<IKTExportedServiceMessage> m(static_cast<IKTExportedServiceMessage*>(value));
        char text[256] = {0};
        m->getDescription(text, sizeof text);
        out.push_back(std::to_string(m->getCode()) + " " + text);
    }
    return out;
}

// A folder whose catalogue can only run in memory is served read-only with message 1003; a
// folder left without a catalogue (repair, or a path that is no folder) is still announced with
// its message, serves nothing (its sub-paths have no handler: 500) and stays in the saved list;
// each message posts "ktcore.disk.error" with the disk id.
TEST_F(CoreMgrTest, ServiceMessages) {
    ASSERT_EQ(KTEvent__init(), 0);
    KTRef<qbtest::EventRecorder> bus(new qbtest::EventRecorder());
    ASSERT_EQ(KTEvent__subscribe(&KTEVENT_TOPIC_DISK_ERROR, bus.get(), KTEVENT_SYNC), 0);
    start();
    qbtest::writeFile(folderA / ".xjdata", "in the way");
    KTRef<IKTPluggedVFSData> readOnly;
    ASSERT_EQ(mgr->addService(folderA.path().c_str(), nullptr, 0, "RO", readOnly.put()), ZR_EROFS);
    ASSERT_TRUE(readOnly);
    KTRef<IKTVFS> vfs;
    EXPECT_EQ(readOnly->getVFS(vfs.put()), 0);
    EXPECT_EQ(messagesOf(mux.get(), readOnly->getId()),
              (std::vector<std::string>{"1003 Read-only Filesystem []: -27 [" +
                                        std::string(zrerror__name(ZR_EROFS)) + "]"}));

    KTRef<IKTPluggedVFSData> repair;
    EXPECT_EQ(
        mgr->addService(folderB.path().c_str(), nullptr, KTCOREMGR_ADD_REPAIR, "Fix", repair.put()),
        0);
    ASSERT_TRUE(repair);
    EXPECT_EQ(repair->getVFS(vfs.put()), ZR_ENOENT);
    EXPECT_EQ(messagesOf(mux.get(), repair->getId()),
              (std::vector<std::string>{"1007 Repairing Filesystem []"}));
    EXPECT_EQ(get("/svc/xpl/" + std::string(repair->getId()) + "/api/json/getVersion").status, 500);

    // What is no folder is refused before anything is exported, posted or saved.
    const std::string file = folderB / "plain.txt";
    qbtest::writeFile(file, "not a folder");
    for (const std::string& bad : {file, folderB / "missing", std::string("relative/folder")}) {
        KTRef<IKTPluggedVFSData> broken;
        EXPECT_EQ(mgr->addService(bad.c_str(), nullptr, 0, "Broken", broken.put()), ZR_EINVAL)
            << bad;
        EXPECT_FALSE(broken);
    }
    EXPECT_EQ(node->names(), (std::vector<std::string>{"RO", "Fix"}));
    EXPECT_EQ(bus->values(), (std::vector<std::string>{readOnly->getId(), repair->getId()}));
    KTEvent__unsubscribeAll(bus.get());

    EXPECT_EQ(mgr->saveFolders(), 0);
    EXPECT_EQ(value("vfsdir2"), "<none>");
}

class FlagWatcher : public KTObjImpl<IKTCoreManagerFlagListener> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(obj(), out);
        return ZR_ENOENT;
    }
    int onFlagsChanged(int code, uint32_t kttype, int32_t previous) override {
        EXPECT_EQ(code, 1);
        EXPECT_EQ(kttype, uint32_t(KTTYPE_INT));
        heard.push_back(previous);
        return 0;
    }
    std::vector<int32_t> heard;
};

// setFlags changes only the masked bits; listeners hear the previous word of each real change.
TEST_F(CoreMgrTest, FlagsAndListeners) {
    start();
    KTRef<FlagWatcher> watcher(new FlagWatcher());
    ASSERT_EQ(mgr->addFlagListener(watcher.get()), 0);
    EXPECT_EQ(mgr->getFlags(), 0u);
    struct Case {
        uint32_t value, mask, after;
    };
    const Case cases[] = {
        {0x5, 0x1, 0x1},  // only bit 0 taken
        {0x5, 0x1, 0x1},  // no change: nobody told
        {0xff, 0xf0, 0xf1}, {0x0, 0x10, 0xe1}, {0x0, 0x0, 0xe1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mgr->setFlags(c.value, c.mask), 0);
        EXPECT_EQ(mgr->getFlags(), c.after);
    }
    EXPECT_EQ(watcher->heard, (std::vector<int32_t>{0x0, 0x1, 0xf1}));
    EXPECT_EQ(mgr->removeFlagListener(watcher.get()), 0);
    EXPECT_EQ(mgr->removeFlagListener(watcher.get()), ZR_ENOENT);
    EXPECT_EQ(mgr->setFlags(0, 0xff), 0);
    EXPECT_EQ(watcher->heard.size(), 3u);
}

}  // namespace
