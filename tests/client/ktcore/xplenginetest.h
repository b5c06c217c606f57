// The test fixture over the engine's service road (tests/client/ktcore/xplengine.h): two
// temporary folders to share, and the road's set-up and calls with their outcomes checked.
#pragma once

#include <gtest/gtest.h>

#include "tests/client/ktcore/xplengine.h"
#include "tests/support/testutil.h"

namespace xpltest {

class EngineTest : public ::testing::Test, public Engine {
  protected:
    void SetUp() override { ASSERT_EQ(rcStart, 0); }
    void TearDown() override { stop(); }
    void start() { ASSERT_EQ(Engine::start(), 0); }
    void restart() { ASSERT_EQ(Engine::restart(), 0); }
    std::string add(const std::string& path, const char* name) {
        int rc = 0;
        std::string id = Engine::add(path, name, &rc);
        EXPECT_EQ(rc, 0) << path;
        return id;
    }
    // A file made through the file API and filled by a PUT (200 or 201): its id.
    std::string upload(const std::string& id, const std::string& name, const std::string& body,
                       const Args& args = {}) {
        int status = 0;
        std::string fileId = Engine::upload(id, name, body, args, &status);
        EXPECT_NE(fileId, "") << name;
        EXPECT_TRUE(status == 200 || status == 201) << name << ": " << status;
        return fileId;
    }

    qbtest::TempDir folderA, folderB;
};

}  // namespace xpltest
