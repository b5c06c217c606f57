// Eventer of an exported service's folder: the coalescing rules and the delivery rules, driven
// pass by pass with a stepped clock over a table of files.
#include "client/xjimport/xjfsevent_vfs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "client/xjimport/xjclienttask.h"

namespace {

// Simulated milliseconds that pass() moves forward and vfsClock() reports. Nothing sets it back
// between tests or cases, so the expectations rest on steps from the current value and not on
// absolute times.
std::atomic<int64_t> gVFSNow{5000000};
int64_t vfsClock() {
    return gVFSNow.load();
}

// The files of the service: id -> {parent, folder}. The watched folder is "w".
//   0 ─┬─ w ─┬─ d ─┬─ f, g
//      │     │     └─ dd ── ff
//      │     ├─ e ── h
//      │     └─ k
//      └─ x
const std::map<std::string, XJFSVFSNode> kTree = {
    {"0", {"", true}},   {"w", {"0", true}},  {"d", {"w", true}},    {"f", {"d", false}},
    {"g", {"d", false}}, {"dd", {"d", true}}, {"ff", {"dd", false}}, {"e", {"w", true}},
    {"h", {"e", false}}, {"k", {"w", false}}, {"x", {"0", false}},
};

// Ids that start with "n" are answered before the table is asked, so a table id starting with that
// letter would be hidden. Every other id must be in kTree; a miss returns ZR_ENOENT and leaves
// *out untouched.
int treeLookup(const std::string& id, XJFSVFSNode* out) {
    if (id.rfind("n", 0) == 0) {  // n0, n1, ...: many files in "w"
        *out = {"w", false};
        return 0;
    }
    auto it = kTree.find(id);
    if (it == kTree.end()) return ZR_ENOENT;
    *out = it->second;
    return 0;
}

// Answers from a script (then 0) and keeps every batch as "<kind>:<flags>:<file id>" items.
class ScriptedSink : public KTObjImpl<IXJFSEventSink> {
  public:
    // One answer is used up per batch, front first; once the script has run out, every further
    // batch is answered with 0.
    explicit ScriptedSink(std::vector<int> answers = {}) : answers_(std::move(answers)) {}
    int getifc(unsigned, void**) override { return ZR_ENOENT; }
    // Drains the iterator into one string and stores it before choosing the answer, so batches
    // that are refused are recorded as well. A batch offered twice therefore shows up twice in
    // batches().
    int onFSEvents(IKTIter* events) override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string batch;
        for (;;) {
            // Both variables go in by address, so they are set afresh on each round.
            unsigned tag = XJTASK_IID_IXJFSEVENT;
            void* value = nullptr;
            if (events->getNext(&tag, &value) != 0) break;
            KTRef<IXJFSEvent> event(static_cast<IXJFSEvent*>(value));
            KTRef<IKTURI> uri(event->getEventURI());
            KTRef<IKTQBURI> qb;
            qb.query(uri.get(), KTTYPE_IID_IKTQBURI);
            if (!batch.empty()) batch += " ";
            // The file "f" gives "0:0:f" and the folder "e" gives "0:1:e": the middle number is 1
            // for a folder. A URI without the queried interface shows as "?" and fails the
            // comparison instead of crashing.
            batch += std::to_string(event->getEventKind()) + ":" +
                     std::to_string(event->getEventFlags()) + ":" + (qb ? qb->getFileID() : "?");
        }
        batches_.push_back(batch);
        if (answers_.empty()) return 0;
        int answer = answers_.front();
        answers_.erase(answers_.begin());
        return answer;
    }
    std::vector<std::string> batches() {
        std::lock_guard<std::mutex> lock(mutex_);
        return batches_;
    }

  private:
    // Guards both the remaining answers and the recorded batches.
    std::mutex mutex_;
    std::vector<int> answers_;
    std::vector<std::string> batches_;
};

class XJFSEventerVFSTest : public ::testing::Test {
  protected:
    // The loops below also call this directly to get a new eventer with nothing pending for each
    // case. The stepped clock goes in before the eventer is built, so the eventer cannot start out
    // on real time.
    void SetUp() override {
        XJEventClock__TEST_set(&vfsClock);
        KTRef<KTQBURI> uri;
        ASSERT_EQ(KTQBURI__newForFile(uri.put(), "dev1", "svc1", "w"), 0);
        eventer_.reset(new XJFSEventerVFS(uri.get(), 0, &treeLookup));
    }
    void TearDown() override { XJEventClock__TEST_set(nullptr); }

    // The record and its id pointer last only for this call, while the change is examined in a
    // later pass, so the eventer has to keep its own copy of what it needs.
    void note(const std::string& id, uint32_t mask = KTVFSEVENT_WRITTEN) {
        KTVFSEventRecord record{mask, "", id.c_str(), 0, 0};
        eventer_->notifyVFSEvent(&record);
    }
    // The clock moves before the pass runs, so the pass and any clock reading inside it see the
    // same time. An advance of 0 runs a pass at the current instant.
    int64_t pass(int64_t advance = 0) {
        gVFSNow += advance;
        return eventer_->runPass(gVFSNow.load());
    }

    KTRef<XJFSEventerVFS> eventer_;
};

// No sink is registered here, so nothing is delivered and pendingIds() shows the bare result of
// the merging. For example "ff", "g" and then "d" end as "d" alone, because both files lie below
// that folder.
TEST_F(XJFSEventerVFSTest, CoalescingKeepsTheFewestEventsThatCoverEveryChange) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> steps;  // ids noted together, then one pass
        std::vector<std::string> pending;
        bool root;
    } cases[] = {
        {"a file, then its folder", {{"f"}, {"d"}}, {"d"}, false},
        {"a folder, then a file in it", {{"d"}, {"f"}}, {"d"}, false},
        {"a folder, then a file two levels below", {{"d"}, {"ff"}}, {"d"}, false},
        {"files deep and less deep, then the folder", {{"ff"}, {"g"}, {"d"}}, {"d"}, false},
        {"the same file twice", {{"f"}, {"k"}, {"f"}}, {"k", "f"}, false},
        {"siblings and cousins", {{"f"}, {"g"}, {"h"}}, {"f", "g", "h"}, false},
        {"a file and its folder in one pass", {{"f", "d"}}, {"d"}, false},
        {"the watched folder itself", {{"f"}, {"w"}}, {}, true},
        {"after the watched folder, nothing is added", {{"w"}, {"f"}}, {}, true},
        {"a file outside the watched folder", {{"x"}}, {}, false},
        {"the service root", {{"0"}}, {}, false},
        {"an unknown file", {{"unknown"}}, {}, false},
    };
    for (const Case& c : cases) {
        SetUp();
        for (const auto& step : c.steps) {
            // Ids of one step meet in the same pass, ids of different steps in successive passes.
            // {"f", "d"} and {"f"}, {"d"} must both end as "d".
            for (const std::string& id : step) note(id);
            pass();
        }
        // The order is compared too: "f", "k", "f" must leave "k", "f", so a repeated change moves
        // its file to the end.
        EXPECT_EQ(eventer_->pendingIds(), c.pending) << c.name;
        // An empty list alone is ambiguous. With the root flag set the watched folder covers
        // everything; without it the change was dropped, as for "x", which lies outside "w".
        EXPECT_EQ(eventer_->isEventingRoot(), c.root) << c.name;
    }
}

TEST_F(XJFSEventerVFSTest, OnlyChangeEventsCount) {
    const struct {
        uint32_t mask;
        bool counts;
    } cases[] = {
        {KTVFSEVENT_CREATED, true}, {KTVFSEVENT_WRITTEN, true}, {KTVFSEVENT_METADATA, true},
        {KTVFSEVENT_OPENED, false}, {KTVFSEVENT_CLOSED, false}, {KTVFSEVENT_LISTED, false},
    };
    for (const auto& c : cases) {
        // A new eventer per mask, so that a change counted for one mask cannot be mistaken for the
        // next one's.
        SetUp();
        note("f", c.mask);
        pass();
        EXPECT_EQ(eventer_->pendingIds().size(), c.counts ? 1u : 0u) << c.mask;
    }
}

TEST_F(XJFSEventerVFSTest, TheEventAfterTwoHundredFiftySixPendingBecomesTheWatchedFolder) {
    // Fills the list exactly to its limit with distinct files of "w", which must all still be
    // listed one by one.
    for (int i = 0; i < XJFSEVENTER_VFS_MAX_PENDING; ++i) note("n" + std::to_string(i));
    pass();
    EXPECT_EQ(eventer_->pendingIds().size(), size_t(XJFSEVENTER_VFS_MAX_PENDING));
    EXPECT_FALSE(eventer_->isEventingRoot());
    // One file more than the limit empties the list and sets the root flag, so no change is lost,
    // only the detail of which files changed.
    note("n" + std::to_string(XJFSEVENTER_VFS_MAX_PENDING));
    pass();
    EXPECT_TRUE(eventer_->pendingIds().empty());
    EXPECT_TRUE(eventer_->isEventingRoot());

    KTRef<ScriptedSink> sink(new ScriptedSink);
    eventer_->addSink(sink.get(), 0);
    // The sink was added after the changes were noted and still receives them. One millisecond
    // beyond the quiet time is needed, since delivery does not happen at exactly the limit.
    pass(XJFSEVENTER_VFS_QUIET_MS + 1);
    EXPECT_EQ(sink->batches(), std::vector<std::string>{"0:1:w"}) << "one event, a folder";
    eventer_->removeSink(sink.get());
}

TEST_F(XJFSEventerVFSTest, DeliveryWaitsForQuietAndHonoursTheSinksAnswer) {
    struct Case {
        const char* name;
        std::vector<int> answers;                        // the sink's answers, in order (then 0)
        std::vector<std::pair<int64_t, size_t>> passes;  // clock step, batches seen after it
        std::vector<std::string> batches;
    } cases[] = {
        {"taken once quiet",
         {},
         {{0, 0}, {XJFSEVENTER_VFS_QUIET_MS, 0}, {1, 1}, {99999, 1}},
         {"0:0:f 0:1:e"}},
        {"a busy sink is offered the same batch after another quiet period",
         {ZR_EINPROGRESS},
         {{XJFSEVENTER_VFS_QUIET_MS + 1, 1}, {XJFSEVENTER_VFS_QUIET_MS, 1}, {1, 2}, {99999, 2}},
         {"0:0:f 0:1:e", "0:0:f 0:1:e"}},
        {"a failing sink is given the watched folder instead",
         {ZR_EIO},
         {{XJFSEVENTER_VFS_QUIET_MS + 1, 1}, {XJFSEVENTER_VFS_QUIET_MS + 1, 2}, {99999, 2}},
         {"0:0:f 0:1:e", "0:1:w"}},
    };
    for (const Case& c : cases) {
        SetUp();
        KTRef<ScriptedSink> sink(new ScriptedSink(c.answers));
        eventer_->addSink(sink.get(), 0);
        note("f");
        pass();
        note("e");  // the quiet time runs from the last change
        // The steps add up. In the first case the clock stands at 0, then at the quiet time with
        // still no batch, then 1 ms later with one. After a busy answer the wait starts again in
        // full: the quiet time alone brings nothing, 1 ms more brings the same batch.
        for (const auto& [step, seen] : c.passes) {
            pass(step);
            EXPECT_EQ(sink->batches().size(), seen) << c.name << " after +" << step;
        }
        EXPECT_EQ(sink->batches(), c.batches) << c.name;
        // The sink's reference ends with this iteration, so it is unregistered first.
        eventer_->removeSink(sink.get());
    }
}

TEST_F(XJFSEventerVFSTest, ChangesDuringABusyPeriodJoinTheKeptBatch) {
    KTRef<ScriptedSink> sink(new ScriptedSink({ZR_EINPROGRESS}));
    eventer_->addSink(sink.get(), 0);
    note("f");
    // The first pass after the note already delivers, so the quiet time counts from the change
    // itself and not from the pass that picks it up. The sink answers busy and "f" stays pending.
    pass(XJFSEVENTER_VFS_QUIET_MS + 1);
    note("h");
    note("d");  // covers the kept "f"
    pass(XJFSEVENTER_VFS_QUIET_MS + 1);
    // "d" has replaced the kept "f" and comes before "h", although "h" was noted first.
    EXPECT_EQ(sink->batches(), (std::vector<std::string>{"0:0:f", "0:1:d 0:0:h"}));
    eventer_->removeSink(sink.get());
}

}  // namespace
