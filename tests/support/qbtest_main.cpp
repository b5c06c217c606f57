// The main of every test program: GoogleTest's, except that a run in which every test that was
// to run skipped (a privilege, a tool or a kernel feature this machine lacks, each saying which)
// exits 77, which CTest reports as "Skipped" rather than "Passed".
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    const testing::UnitTest* run = testing::UnitTest::GetInstance();
    if (rc == 0 && run->test_to_run_count() > 0 &&
        run->skipped_test_count() == run->test_to_run_count()) {
        printf("Every test of this run skipped (the reasons are above): exit code 77\n");
        return 77;
    }
    return rc;
}
