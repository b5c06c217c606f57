// Shared by the tests of the install folder's programs: the folders each test runs in (a share
// whose name a shell would split, expand and run, an install folder made the process-wide one,
// a work folder), the check that no shell ever ran, and small pictures made with ffmpeg.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "media/ktmediaprog.h"
#include "tests/support/testutil.h"

namespace mediaprogtest {

class ProgramFolders : public ::testing::Test {
  protected:
    void SetUp() override {
        share_ = dir_ / "share \"q\"; $(touch QBMARK) x";
        for (const std::string& folder : {share_, install_, work_})
            ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
        settings_.installdir = install_;
        settings_.datadir = work_;
        KTMediaProg__applySettings(settings_);
    }
    void TearDown() override {
        KTMediaProg__applySettings(KTMediaProgSettings());
        for (const std::string& folder : {std::string("."), dir_.path(), share_, work_})
            EXPECT_NE(access((folder + "/QBMARK").c_str(), F_OK), 0) << "a shell ran in " << folder;
    }
    // A 64 x 48 JPEG of ffmpeg's test picture at `path`.
    static void makeJpeg(const std::string& path) {
        qbtest::runChild({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48",
                          "-frames:v", "1", path});
    }

    qbtest::TempDir dir_;
    std::string share_, install_ = dir_ / "install", work_ = dir_ / "data";
    KTMediaProgSettings settings_;
};

}  // namespace mediaprogtest
