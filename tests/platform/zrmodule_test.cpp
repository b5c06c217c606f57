// The loader against real shared objects: one that loads, one that needs a function the test
// program lacks, and files that are no module.
#include "platform/zrmodule.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/zrerror.h"
#include "tests/support/testutil.h"

namespace {

TEST(Module, OpensAModuleAndFindsItsEntry) {
    zrmodule_s* module = nullptr;
    ASSERT_EQ(zrmodule__open(ZRMODULE_TEST_MODULE, &module), 0);
    void* entry = nullptr;
    ASSERT_EQ(zrmodule__entry(module, "zrmodule_test_answer", &entry), 0);
    EXPECT_EQ(reinterpret_cast<int (*)()>(entry)(), 42);
    EXPECT_EQ(zrmodule__entry(module, "zrmodule_test_absent", &entry), ZR_ENOENT);
    EXPECT_EQ(entry, nullptr);
}

TEST(Module, RefusesWhatIsNoLoadableModuleWithTheReason) {
    qbtest::TempDir dir("zrmodule");
    const std::string text = dir.path() + "/text.so";
    qbtest::writeFile(text, "not a shared object\n");
    struct Case {
        std::string path;
        int rc;
        const char* why;  // a part of the reason
    } cases[] = {
        {dir.path() + "/absent.so", ZR_ENOFILE, "no such file"},
        {dir.path(), ZR_ENOFILE, "no such file"},  // a folder
        {"relative.so", ZR_EINVAL, "absolute"},
        {text, ZR_EINVAL, "text.so"},
        // Every symbol is bound at the open, so a missing one fails here, by name.
        {ZRMODULE_TEST_UNBOUND_MODULE, ZR_EINVAL, "zrmodule_test_nowhere"},
    };
    for (const Case& c : cases) {
        zrmodule_s* module = reinterpret_cast<zrmodule_s*>(&dir);
        char why[512];
        EXPECT_EQ(zrmodule__open(c.path.c_str(), &module, why, sizeof why), c.rc) << c.path;
        EXPECT_EQ(module, nullptr) << c.path;
        EXPECT_NE(std::string(why).find(c.why), std::string::npos) << c.path << ": " << why;
    }
    void* entry = &dir;
    EXPECT_EQ(zrmodule__entry(nullptr, "zrmodule_test_answer", &entry), ZR_EINVAL);
    EXPECT_EQ(entry, nullptr);
}

}  // namespace
