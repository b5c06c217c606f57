// Folder listings made ahead on the lister's own thread over a real catalogue's tree: a walk
// taking them gets exactly what listing each folder where it enters it gets, whatever the limits
// and whatever subtrees it skips; a listing that fails mid-tree is handed where the walk meets
// it; a stop or a cancel ends the lister thread at once.
#include "client/xjimport/xjbriefahead.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include "runtime/zrerror.h"
#include "tests/catalogue/catvfs_testutil.h"
#include "tests/support/testutil.h"

namespace {

using Lines = std::vector<std::string>;
using ListFn = std::function<int(const std::string&, std::vector<KTVFSBriefEntry>*)>;

bool entered(const KTVFSBriefEntry& e) {
    return e.name.rfind(".xj", 0) != 0;
}

// The real catalogue's brief lister, failing the folder `failAt` (nothing listed) and, with a
// gate, holding every listing until the gate opens; it counts the listings it was asked for.
class Lister : public KTObjImpl<IKTVFSBriefLister> {
  public:
    explicit Lister(IKTVFSBriefLister* real) : real_(KTRef<IKTVFSBriefLister>::retain(real)) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTVFSBRIEFLISTER)
            return KTObj__answer(static_cast<IKTVFSBriefLister*>(this), out);
        return ZR_ENOENT;
    }
    int listBrief(IKTMetadataFile* folder, const std::string& below,
                  std::vector<KTVFSBriefEntry>* out) override {
        ++calls;
        if (below == failAt) {
            out->clear();
            return ZR_EUNSPEC;
        }
        return real_->listBrief(folder, below, out);
    }
    std::string failAt;
    std::atomic<int> calls{0};

  private:
    KTRef<IKTVFSBriefLister> real_;
};

class BriefAheadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(c.db);
        // Many small folders, some nested, one large, one the walk skips, one hidden.
        for (int i = 0; i < 60; ++i) {
            const std::string folder = "top/small" + std::to_string(i);
            for (int j = 0; j < 3; ++j) write(folder + "/f" + std::to_string(j) + ".txt");
            if (i % 7 == 0) write(folder + "/inner/deeper/g.txt");
        }
        for (int i = 0; i < 2500; ++i) write("top/large/l" + std::to_string(i) + ".bin");
        write("top/skipped/a/b.txt");
        write("top/.xjhidden/c.txt");
        top = c.byPath("top");
        ASSERT_TRUE(top);
        ASSERT_EQ(real.query(c.vfs(), KTTYPE_IID_IKTVFSBRIEFLISTER), 0);
        lister.reset(new Lister(real.get()));
    }
    void write(const std::string& rel) {
        std::filesystem::create_directories(std::filesystem::path(c.path(rel)).parent_path());
        qbtest::writeFile(c.path(rel), rel);
    }
    // A walk as the import's: depth first, in listing order, into every folder but hidden ones
    // and "skipped"; one line per folder it lists (its rc and entries).
    Lines walk(const ListFn& list, const std::vector<KTVFSBriefEntry>& startEntries) {
        Lines out;
        std::function<void(const std::string&, const std::vector<KTVFSBriefEntry>&)> visit =
            [&](const std::string& below, const std::vector<KTVFSBriefEntry>& entries) {
                for (const KTVFSBriefEntry& e : entries) {
                    if (!e.folder || !entered(e) || e.name == "skipped") continue;
                    const std::string inner = below.empty() ? e.name : below + "/" + e.name;
                    std::vector<KTVFSBriefEntry> listed;
                    const int rc = list(inner, &listed);
                    std::string line = inner + " rc " + std::to_string(rc) + ":";
                    for (const KTVFSBriefEntry& l : listed)
                        line += " " + l.name + "," + l.id + "," + std::to_string(l.size);
                    out.push_back(line);
                    visit(inner, listed);
                }
            };
        visit("", startEntries);
        return out;
    }
    std::vector<KTVFSBriefEntry> startEntries() {
        std::vector<KTVFSBriefEntry> entries;
        EXPECT_EQ(real->listBrief(top.get(), "", &entries), 0);
        return entries;
    }
    Lines inOrder() {
        return walk(
            [&](const std::string& below, std::vector<KTVFSBriefEntry>* out) {
                return lister->listBrief(top.get(), below, out);
            },
            startEntries());
    }
    Lines ahead(XJBriefAhead::Limits limits) {
        XJBriefAhead a(lister.get(), top.get(), entered, nullptr, limits);
        const std::vector<KTVFSBriefEntry> start = startEntries();
        a.begin(start);
        return walk([&](const std::string& below,
                        std::vector<KTVFSBriefEntry>* out) { return a.take(below, out); },
                    start);
    }

    cattest::Catalogue c{nullptr, false};
    KTRef<IKTMetadataFile> top;
    KTRef<IKTVFSBriefLister> real;
    KTRef<Lister> lister;
};

TEST_F(BriefAheadTest, AWalkTakesWhatListingInPlaceGivesWhateverTheLimits) {
    const struct {
        std::string failAt;  // a folder whose listing fails
        XJBriefAhead::Limits limits;
    } cases[] = {
        {"", {}},
        {"", {1, 1}},
        {"", {2, 50}},
        {"", {0, 0}},  // no thread: in place
        {"", {64, 20000, 0}},
        {"", {64, 20000, 1}},
        {"", {3, 100, 4}},
        {"", {64, 10, 4}},  // later listings fill the entries while the walk waits
        {"small14/inner", {}},
        {"small14/inner", {1, 1}},
        {"small14/inner", {2, 50, 3}},
    };
    for (const auto& k : cases) {
        lister->failAt = k.failAt;
        const Lines expected = inOrder();
        ASSERT_GT(expected.size(), 60u);
        if (!k.failAt.empty()) {
            const auto failed = std::find(expected.begin(), expected.end(), k.failAt + " rc -1:");
            ASSERT_NE(failed, expected.end()) << "the failed listing is met, with its code";
            EXPECT_NE(failed + 1, expected.end()) << "and the walk goes on after it";
        }
        EXPECT_EQ(ahead(k.limits), expected)
            << "failAt '" << k.failAt << "' limits " << k.limits.listings << "/" << k.limits.entries
            << "/" << k.limits.threads;
    }
    for (const char* name : {"IMPLIST", "IMPLIST2", "IMPLIST3", "IMPLIST4"})
        EXPECT_EQ(qbtest::threadsNamedOnceAt(name, 0), 0) << name;
}

// The lister, held by its limit (one listing ahead), is stopped by the walk's end or by a
// cancel: its thread ends at once, and it lists nothing more.
TEST_F(BriefAheadTest, AStopOrACancelEndsTheListerAtOnce) {
    for (const bool byCancel : {false, true}) {
        lister->calls = 0;
        std::atomic<bool> canceled{false};
        {
            XJBriefAhead a(lister.get(), top.get(), entered, [&] { return canceled.load(); },
                           {1, 20000});
            a.begin(startEntries());
            // One listing ready, the next made and waiting for room.
            for (int i = 0; i < 60000 && lister->calls < 2; ++i) usleep(1000);
            usleep(20000);
            ASSERT_EQ(lister->calls.load(), 2);
            ASSERT_EQ(qbtest::threadsNamedOnceAt("IMPLIST", 1), 1);
            if (byCancel) {
                canceled = true;
                std::vector<KTVFSBriefEntry> first;
                const std::vector<KTVFSBriefEntry> start = startEntries();
                const auto folder = std::find_if(start.begin(), start.end(), [](const auto& e) {
                    return e.folder && entered(e);
                });
                ASSERT_NE(folder, start.end());
                EXPECT_EQ(a.take(folder->name, &first), 0) << "the listing made stays good";
                EXPECT_EQ(qbtest::threadsNamedOnceAt("IMPLIST", 0), 0)
                    << "canceled, the lister ends";
            }
        }
        EXPECT_EQ(qbtest::threadsNamedOnceAt("IMPLIST", 0), 0);
        EXPECT_EQ(qbtest::threadsNamedOnceAt("IMPLIST2", 0), 0);
        EXPECT_EQ(lister->calls.load(), 2) << (byCancel ? "cancel" : "stop");
    }
}

}  // namespace
