// The VFS event manager over a real folder tree: delivery up the parent chain, masks, globals,
// removal during delivery, and posting from several threads at once.
#include "vfs/ktvfs_em.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testutil.h"
#include "tests/vfs/ktvfs_folder.h"

namespace {

// Records "<name>:<mask>:<parent>:<file>" for every call, in order.
struct Journal {
    // Held while a line is added. The tests read lines without it, which works because each test
    // with a journal posts from its own thread and delivery is over when the post returns.
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    }
};

// Listener for one folder, which counts its calls and, given a journal, writes down what it heard.
// The journal is borrowed and may be null; the threaded test passes null so that its posters share
// nothing but the counter.
class FolderListener : public KTObjImpl<IKTVFSEventListener> {
  public:
    FolderListener(const char* name, Journal* journal) : name_(name), journal_(journal) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTVFSEVENTLISTENER)
            return KTObj__answer(static_cast<IKTVFSEventListener*>(this), out);
        return ZR_ENOENT;
    }
    void onVFSEvent(IKTVFSEvent* event) override {
        // Atomic because several posting threads can be in this method of the same listener at
        // once.
        calls.fetch_add(1);
        if (journal_)
            journal_->add(name_ + ":" + std::to_string(event->getEventMask()) + ":" +
                          event->getParentID() + ":" + event->getFileID());
    }
    std::atomic<int> calls{0};

  private:
    std::string name_;
    Journal* journal_;
};

// Listener for the events of all folders. It gets the raw record instead of an event object, so it
// can also add up the byte counts, and its journal lines carry no parent.
class GlobalListener : public KTObjImpl<IKTVFSEventListenerExt> {
  public:
    explicit GlobalListener(Journal* journal) : journal_(journal) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ)
            return KTObj__answer(static_cast<IKTVFSEventListenerExt*>(this), out);
        return ZR_ENOENT;
    }
    void notifyVFSEvent(const KTVFSEventRecord* record) override {
        calls.fetch_add(1);
        bytes.fetch_add(record->bytesRead + record->bytesWritten);
        if (journal_)
            journal_->add("global:" + std::to_string(record->mask) + ":" + record->fileId);
        // Calls back into the manager from inside a delivery, so the manager must neither hold a
        // lock this call needs nor lose its place in the list. The counting comes first, so the
        // event that triggers the removal is still counted.
        if (removeSelfFrom) removeSelfFrom->removeGlobalListener(this);
    }
    std::atomic<int> calls{0};
    std::atomic<int64_t> bytes{0};
    KTVFSEventManager* removeSelfFrom = nullptr;

  private:
    Journal* journal_;
};

class EventTest : public ::testing::Test {
  protected:
    // Builds the tree a/b/c/f.txt and fetches the folder's event manager the way a client does:
    // first the holder interface, then the manager from it.
    void SetUp() override {
        std::filesystem::create_directories(dir / "a/b/c");
        qbtest::writeFile(dir / "a/b/c/f.txt", "x");
        ASSERT_EQ(KTVFSFolder__new(vfs.put(), dir.path().c_str(), "svc"), 0);
        KTRef<IKTVFSEMHolder> holder;
        ASSERT_EQ(holder.query(vfs.get(), KTTYPE_IID_IKTVFSEMHOLDER), 0);
        KTRef<IKTVFSEventManager> face;
        ASSERT_EQ(holder->getEventManager(face.put()), 0);
        // release() hands the reference to the plain pointer em, and TearDown gives it back. The
        // cast down to the concrete class is valid because KTVFSFolder makes its manager with
        // KTVFSEventManager__create.
        em = static_cast<KTVFSEventManager*>(static_cast<IKTVFSEventManagerExt*>(face.release()));
    }
    void TearDown() override { em->dnref(); }

    qbtest::TempDir dir{"vfsem"};
    // Declared after dir, so it is destroyed first and the VFS is gone before its folder.
    KTRef<KTVFSFolder> vfs;
    KTVFSEventManager* em = nullptr;
    Journal journal;
};

}  // namespace

TEST_F(EventTest, DeliveryWalksUpTheChainNearestFirst) {
    KTRef<FolderListener> root(new FolderListener("root", &journal));
    KTRef<FolderListener> parent(new FolderListener("parent", &journal));
    KTRef<FolderListener> mid(new FolderListener("mid", &journal));
    KTRef<GlobalListener> global(new GlobalListener(&journal));
    EXPECT_EQ(em->addListener("0", KTVFSEVENT_CLOSED, root.get()), 0);
    EXPECT_EQ(em->addListener("a/b/c", KTVFSEVENT_CREATED, parent.get()), 0);
    // With the next line mid has two registrations on one folder with different masks. Both
    // contain KTVFSEVENT_CLOSED, so one closing calls it twice.
    EXPECT_EQ(em->addListener("a/b", KTVFSEVENT_CLOSED | KTVFSEVENT_OPENED, mid.get()), 0);
    EXPECT_EQ(em->addListener("a/b", KTVFSEVENT_CLOSED, mid.get()), 0);  // twice: called twice
    EXPECT_EQ(em->addGlobalListener(global.get()), 0);

    KTVFSEventRecord closed{KTVFSEVENT_CLOSED, "a/b/c", "a/b/c/f.txt", 10, 20};
    em->dispatchEvent(vfs.get(), &closed);
    // Globals come first, then the walk goes a/b/c, a/b, a and "0". The listener on a/b/c asked
    // for creations only, so it stays silent, mid answers twice and root comes last.
    EXPECT_EQ(journal.lines,
              (std::vector<std::string>{"global:8:a/b/c/f.txt", "mid:8:a/b/c:a/b/c/f.txt",
                                        "mid:8:a/b/c:a/b/c/f.txt", "root:8:a/b/c:a/b/c/f.txt"}));
    // 10 bytes read plus 20 written, from the one record dispatched so far.
    EXPECT_EQ(global->bytes.load(), 30);

    // Without a VFS only the parent folder's own listeners (and the globals) hear it.
    journal.lines.clear();
    // The mask is 1 | 8 = 9. A listener that asked for one of the kinds gets the whole mask, not
    // just its own bit. Root asked for closings too but is not reached, as no VFS is there to name
    // the parents.
    em->postEvent("a/b/c", "a/b/c/g", KTVFSEVENT_CREATED | KTVFSEVENT_CLOSED);
    EXPECT_EQ(journal.lines,
              (std::vector<std::string>{"global:9:a/b/c/g", "parent:9:a/b/c:a/b/c/g"}));

    // A folder the VFS no longer has still reaches its own listeners, then the walk stops.
    journal.lines.clear();
    KTRef<FolderListener> gone(new FolderListener("gone", &journal));
    em->addListener("a/zz", KTVFSEVENT_CLOSED, gone.get());
    // The root listener asked for closings as well, yet it must not appear: a/zz cannot be looked
    // up, so its parent is unknown.
    em->postEvent(vfs.get(), "a/zz", "a/zz/x", KTVFSEVENT_CLOSED);
    EXPECT_EQ(journal.lines, (std::vector<std::string>{"global:8:a/zz/x", "gone:8:a/zz:a/zz/x"}));

    // A creation through the VFS reaches a listener on the root.
    journal.lines.clear();
    KTRef<FolderListener> creations(new FolderListener("created", &journal));
    em->addListener("0", KTVFSEVENT_CREATED, creations.get());
    KTRef<IKTMetadataFile> folderB;
    ASSERT_EQ(vfs->getFileByID(nullptr, "a/b", 0, folderB.put()), 0);
    // createObject posts the event itself, with the VFS and the parent a/b, so the walk can climb
    // to "0". Mid sits on a/b but did not ask for creations.
    ASSERT_EQ(
        vfs->createObject(nullptr, folderB.get(), "new.txt", KTVFS_TYPE_FILE, 0, nullptr, nullptr),
        0);
    EXPECT_EQ(journal.lines,
              (std::vector<std::string>{"global:1:a/b/new.txt", "created:1:a/b:a/b/new.txt"}));

    // A removal has to name the mask of the registration. Mid was never added for creations, the
    // closing registration goes once, and the one for closings and openings is still there until
    // it is named with both bits.
    EXPECT_EQ(em->removeListener("a/b", KTVFSEVENT_CREATED, mid.get()), ZR_ENOENT);
    EXPECT_EQ(em->removeListener("a/b", KTVFSEVENT_CLOSED, mid.get()), 0);
    EXPECT_EQ(em->removeListener("a/b", KTVFSEVENT_CLOSED, mid.get()), ZR_ENOENT);
    EXPECT_EQ(em->removeListener("a/b", KTVFSEVENT_CLOSED | KTVFSEVENT_OPENED, mid.get()), 0);
    // Null arguments are refused when adding, but a removal with a null listener just finds
    // nothing.
    EXPECT_EQ(em->addListener(nullptr, 1, mid.get()), ZR_EINVAL);
    EXPECT_EQ(em->addListener("0", 1, nullptr), ZR_EINVAL);
    EXPECT_EQ(em->removeListener("0", 1, nullptr), ZR_ENOENT);
    EXPECT_EQ(em->removeGlobalListener(global.get()), 0);
    EXPECT_NE(em->removeGlobalListener(global.get()), 0);
    EXPECT_EQ(em->getifc(KTTYPE_IID_IKTVFS, nullptr), ZR_ENOTIMPL);
}

TEST_F(EventTest, AGlobalListenerThatLeavesDuringAnEventHearsThatEventOnly) {
    KTRef<GlobalListener> leaver(new GlobalListener(nullptr));
    KTRef<GlobalListener> stayer(new GlobalListener(nullptr));
    leaver->removeSelfFrom = em;
    em->addGlobalListener(leaver.get());
    em->addGlobalListener(stayer.get());
    // No VFS is needed here, since globals hear an event whatever its folder is.
    em->postEvent(nullptr, "0", "x", KTVFSEVENT_WRITTEN);
    em->postEvent(nullptr, "0", "x", KTVFSEVENT_WRITTEN);
    EXPECT_EQ(leaver->calls.load(), 1);
    // Two calls show that the first listener's leaving did not make the delivery skip the one
    // behind it.
    EXPECT_EQ(stayer->calls.load(), 2);
    EXPECT_EQ(leaver->TEST_refCount(), 1);  // the manager let go of it
    em->removeGlobalListener(stayer.get());
}

TEST_F(EventTest, ManyThreadsPostWhileListenersComeAndGo) {
    KTRef<FolderListener> steady(new FolderListener("steady", nullptr));
    KTRef<GlobalListener> global(new GlobalListener(nullptr));
    // Registered two levels above the posted folder, so each post has to climb through a/b, the
    // folder whose listeners keep changing.
    em->addListener("a", KTVFSEVENT_WRITTEN, steady.get());
    em->addGlobalListener(global.get());
    enum { kThreads = 4, kPosts = 200 };
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop.load()) {
            // The local reference ends with each round while another thread may still be
            // delivering to this listener, so the manager needs a reference of its own for the
            // length of a call.
            KTRef<FolderListener> passing(new FolderListener("passing", nullptr));
            em->addListener("a/b", KTVFSEVENT_WRITTEN, passing.get());
            em->removeListener("a/b", KTVFSEVENT_WRITTEN, passing.get());
        }
    });
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < kPosts; ++i)
                em->postEvent(vfs.get(), "a/b/c", "a/b/c/f.txt", KTVFSEVENT_WRITTEN);
        });
    }
    for (auto& t : posters) t.join();
    // Set only after the posters are done, so the adding and removing goes on for as long as they
    // post.
    stop = true;
    churn.join();
    // 4 threads with 200 posts each make exactly 800 calls: the changes on a/b may neither drop
    // nor double a delivery to others.
    EXPECT_EQ(steady->calls.load(), kThreads * kPosts);
    EXPECT_EQ(global->calls.load(), kThreads * kPosts);
    EXPECT_EQ(steady->TEST_refCount(), 2);  // ours and the manager's
    em->removeListener("a", KTVFSEVENT_WRITTEN, steady.get());
    em->removeGlobalListener(global.get());
}

TEST_F(EventTest, PostsReachListenersAddedAfterAQuietSpellAndNoneOnceTheyLeave) {
    KTRef<FolderListener> folder(new FolderListener("folder", nullptr));
    KTRef<GlobalListener> global(new GlobalListener(nullptr));
    KTVFSEventRecord closed{KTVFSEVENT_CLOSED, "a/b/c", "a/b/c/f.txt", 1, 0};
    // A post with an empty registry comes first, so whatever the manager remembers about having no
    // listeners must be renewed by the adding that follows.
    em->dispatchEvent(vfs.get(), &closed);  // nobody listens yet
    // Each kind alone, then both, then neither again: a post hears exactly who is registered.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(em->addListener("a", KTVFSEVENT_CLOSED, folder.get()), 0);
        em->dispatchEvent(vfs.get(), &closed);
        ASSERT_EQ(em->addGlobalListener(global.get()), 0);
        em->dispatchEvent(vfs.get(), &closed);
        ASSERT_EQ(em->removeListener("a", KTVFSEVENT_CLOSED, folder.get()), 0);
        em->dispatchEvent(vfs.get(), &closed);
        ASSERT_EQ(em->removeGlobalListener(global.get()), 0);
        em->dispatchEvent(vfs.get(), &closed);
    }
    // In each round the folder listener hears the post made for it alone and the one made for
    // both, so two rounds give 4. The global one gets its 4 from the posts for both and for it
    // alone.
    EXPECT_EQ(folder->calls.load(), 4);
    EXPECT_EQ(global->calls.load(), 4);
    EXPECT_EQ(folder->TEST_refCount(), 1);
    EXPECT_EQ(global->TEST_refCount(), 1);
}

// A global listener added for some kinds hears those only, in its place in the list among
// listeners of every event; what the manager says stands for each kind follows the registrations.
TEST_F(EventTest, AGlobalListenerOfSomeKindsHearsThoseOnly) {
    KTRef<GlobalListener> closes(new GlobalListener(&journal));
    KTRef<GlobalListener> every(new GlobalListener(&journal));
    KTRef<FolderListener> creations(new FolderListener("created", &journal));
    // All bits set asks whether anyone listens to anything.
    EXPECT_FALSE(em->hasListeners(~0u));
    ASSERT_EQ(em->addGlobalListener(closes.get(), KTVFSEVENT_CLOSED | KTVFSEVENT_WRITTEN), 0);
    EXPECT_EQ(em->addGlobalListener(nullptr, KTVFSEVENT_CLOSED), ZR_EINVAL);
    struct Post {
        uint32_t mask;
        const char* file;
    };
    // One post of a kind not asked for, one that is, one with a mixed mask, and one with no kind
    // at all.
    const Post posts[] = {{KTVFSEVENT_OPENED, "o"},
                          {KTVFSEVENT_CLOSED, "c"},
                          {KTVFSEVENT_OPENED | KTVFSEVENT_WRITTEN, "ow"},
                          {0, "none"}};
    auto postAll = [&] {
        journal.lines.clear();
        for (const Post& post : posts) {
            KTVFSEventRecord record{post.mask, "a/b", post.file, 0, 0};
            em->dispatchEvent(vfs.get(), &record);
        }
        return journal.lines;
    };
    EXPECT_FALSE(em->hasListeners(KTVFSEVENT_OPENED | KTVFSEVENT_CREATED));
    // One bit in common is enough: closings are registered, openings are not.
    EXPECT_TRUE(em->hasListeners(KTVFSEVENT_OPENED | KTVFSEVENT_CLOSED));
    // The mixed mask is 4 | 2 = 6. It passes because of the written bit and arrives whole, with
    // the opened bit still in it.
    EXPECT_EQ(postAll(), (std::vector<std::string>{"global:8:c", "global:6:ow"}));

    // Added without a mask, so it hears every event, even the one whose mask is 0 and which no
    // mask could match.
    ASSERT_EQ(em->addGlobalListener(every.get()), 0);
    ASSERT_EQ(em->addListener("a", KTVFSEVENT_CREATED, creations.get()), 0);
    EXPECT_TRUE(em->hasListeners(KTVFSEVENT_OPENED));
    // Both globals write the same text, so a doubled line means that both heard the event. The
    // folder listener adds none, as no post is a creation.
    EXPECT_EQ(postAll(), (std::vector<std::string>{"global:4:o", "global:8:c", "global:8:c",
                                                   "global:6:ow", "global:6:ow", "global:0:none"}));

    ASSERT_EQ(em->removeGlobalListener(every.get()), 0);
    EXPECT_FALSE(em->hasListeners(KTVFSEVENT_OPENED));
    // Only the folder listener stands for creations now, so the answer has to cover folder
    // registrations as well as global ones.
    EXPECT_TRUE(em->hasListeners(KTVFSEVENT_CREATED));
    ASSERT_EQ(em->removeListener("a", KTVFSEVENT_CREATED, creations.get()), 0);
    EXPECT_FALSE(em->hasListeners(KTVFSEVENT_CREATED));
    ASSERT_EQ(em->removeGlobalListener(closes.get()), 0);
    EXPECT_FALSE(em->hasListeners(~0u));
    EXPECT_TRUE(postAll().empty());
    EXPECT_EQ(closes->TEST_refCount(), 1);
}
