// The web UI carried in the program: every file of ui/ is found by its URL path, names are read
// without case and with "\" as "/", a language folder's missing files come from the top folder,
// and nothing outside the carried files is answered.
#include "shell/qbhost_resources.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/testutil.h"

namespace qbresources_test {

// Binary mode keeps the bytes as they are on disk for an exact comparison. A file that cannot be
// opened gives an empty string, which shows up as a mismatch against a resource that has content.
std::string sourceFile(const std::string& name) {
    std::ifstream in(std::string(QB_TESTS_DIR) + "/../" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The "de" rows show both sides of the language rule: xjl.js exists in that folder and is answered
// from it, while signin.html does not and comes from the top folder. Doubled slashes count as one,
// and ".." does not lead out to a file that exists in the source tree.
TEST(Resources, PathsLanguagesAndFallback) {
    struct Case {
        const char* path;
        const char* file;  // the source file answered, or null for none
        const char* type;
    } cases[] = {
        {"/ui/signin.html", "ui/signin.html", "text/html"},
        {"/UI/SIGNIN.HTML", "ui/signin.html", "text/html"},
        {"\\ui\\preferences.html", "ui/preferences.html", "text/html"},
        {"/ui/de/xjl.js", "ui/de/xjl.js", "application/javascript"},
        {"/ui/xjl.js", "ui/xjl.js", "application/javascript"},
        {"/ui/de/signin.html", "ui/signin.html", "text/html"},
        {"/ui/pt_BR/signin.css", "ui/signin.css", "text/css"},
        {"/ui/de/img/logo.svg", "ui/img/logo.svg", "image/svg+xml"},
        {"//ui//xjsimple.js", "ui/xjsimple.js", "application/javascript"},
        {"/ui/missing.html", nullptr, nullptr},
        {"/ui/de/missing.html", nullptr, nullptr},
        {"/ui/../CMakeLists.txt", nullptr, nullptr},
        {"/CMakeLists.txt", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        QBHostResource r;
        int rc = qbhost_findResource(c.path, &r);
        if (!c.file) {
            EXPECT_EQ(rc, -3) << c.path;
            continue;
        }
        // Stops the whole test on a failure, because the next check reads through r.data, which
        // only a successful lookup fills.
        ASSERT_EQ(rc, 0) << c.path;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data), r.size), sourceFile(c.file))
            << c.path;
        EXPECT_STREQ(r.mimeType, c.type) << c.path;
    }
}

// A file in the given folder wins over the carried one only for the path asked for.
// "/ui/de/signin.html" is not in the folder, so it gets the carried ui/signin.html and not the
// folder's replaced page.
TEST(Resources, AFolderOfTestPagesComesFirst) {
    qbtest::TempDir dir("qbres");
    std::filesystem::create_directories(dir / "ui");
    qbtest::writeFile(dir / "ui/probe.html", "<p>probe</p>");
    qbtest::writeFile(dir / "ui/signin.html", "<p>replaced</p>");
    struct Case {
        const char* folder;
        const char* path;
        int rc;
        std::string data;
    } cases[] = {
        {"", "/ui/probe.html", -3, ""},
        {"folder", "/UI/Probe.html", 0, "<p>probe</p>"},
        {"folder", "/ui/de/signin.html", 0, sourceFile("ui/signin.html")},
        {"folder", "/ui/signin.html", 0, "<p>replaced</p>"},
        {"folder", "/ui/../../etc/passwd", -3, ""},
    };
    for (const Case& c : cases) {
        std::string data;
        const char* type = nullptr;
        // "folder" in the table is only a mark for the temporary directory, whose path is known at
        // run time; an empty string asks for the carried files alone.
        std::string folder = *c.folder ? dir.path() : "";
        EXPECT_EQ(qbhost_readResource(folder, c.path, &data, &type), c.rc) << c.path;
        // On -3 there is no content to compare, and type may still be null.
        if (c.rc == 0) {
            EXPECT_EQ(data, c.data) << c.path;
            EXPECT_STREQ(type, "text/html") << c.path;
        }
    }
}

}  // namespace qbresources_test
