#include "vfs/ktprogresstracker.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Progress {
    int rc;
    int64_t done;
    int64_t total;
};

Progress status(KTProgressTracker* tracker, const char* id) {
    Progress p{0, -99, -99};
    p.rc = tracker->getProgressStatus(id, &p.done, &p.total);
    return p;
}

}  // namespace

TEST(KTProgressTracker, ReportsMergeKnownNumbersAndIgnoreFinalOnes) {
    KTRef<KTProgressTracker> tracker;
    ASSERT_EQ(KTProgressTracker__new(tracker.put()), 0);
    struct Step {
        int64_t done, total;
        int64_t wantDone, wantTotal;
    } steps[] = {
        {-1, 1000, -1, 1000},     // a new file is stored exactly as given
        {500, -1, 500, 1000},     // unknown total keeps the stored one
        {0, 0, 500, 1000},        // done == total: no change
        {1000, 1000, 500, 1000},  // the final report changes nothing
        {700, 2000, 700, 2000},
    };
    for (const Step& s : steps) {
        tracker->setProgressStatus("f1", s.done, s.total);
        Progress p = status(tracker.get(), "f1");
        EXPECT_EQ(p.rc, 0);
        EXPECT_EQ(p.done, s.wantDone) << s.done << "/" << s.total;
        EXPECT_EQ(p.total, s.wantTotal) << s.done << "/" << s.total;
    }
    EXPECT_EQ(tracker->getProgressStatus("f1", nullptr, nullptr), 0);
    EXPECT_EQ(status(tracker.get(), "never").rc, ZR_ENOENT);
}

TEST(KTProgressTracker, KeepsTheTenMostRecentFilesWithWholeIds) {
    KTRef<KTProgressTracker> tracker;
    ASSERT_EQ(KTProgressTracker__new(tracker.put()), 0);
    // Ids longer than 32 characters that share their first 32 stay distinct.
    const std::string prefix = "XXJTN-" + std::string(30, 'a');
    for (int i = 0; i < 11; ++i)
        tracker->setProgressStatus((prefix + std::to_string(i)).c_str(), i + 1, 100);
    EXPECT_EQ(status(tracker.get(), (prefix + "0").c_str()).rc, ZR_ENOENT);
    for (int i = 1; i < 11; ++i) {
        Progress p = status(tracker.get(), (prefix + std::to_string(i)).c_str());
        EXPECT_EQ(p.rc, 0) << i;
        EXPECT_EQ(p.done, i + 1);
    }
    // The stream copy finds no canceller on it.
    void* face = nullptr;
    EXPECT_EQ(tracker->getifc(KTTYPE_IID_IKTVFSOPCANCELLER, &face), ZR_EUNSUPP);
}
